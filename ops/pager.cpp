// The view and the search: one pager with a header, 20 lines a page and a
// prompt after each page. The two differ on purpose in when the prompt
// comes: the view holds the 21st line for the next page, the search prompts
// right after its 20th match (so exactly 20 matches end on an empty page).
#include <string>
#include <string_view>

#include "ops/flows.hpp"
#include "screens/screens.hpp"

namespace vq::ops {

namespace {

enum class Listing { view, search };

void new_page(kit::Kit& kit, RunState& st, Listing kind) {
  kit.od_clr_scr();
  ++st.cur_page;
  kit.od_disp_str(screens::listing_header());
  if (kind == Listing::view) {
    draw(kit, screens::view_page_text(st.cur_page, st.pages.pagers));
  } else {
    draw(kit, screens::search_page_text(st.cur_page, st.bbs_name));
  }
  place(kit, screens::kFirstListed);
}

// Shows the prompt and reads a key; false when the listing ends here.
bool prompt(kit::Kit& kit, RunState& st, long long n) {
  kit.od_disp_str(screens::page_prompt(n >= 1));
  st.command = static_cast<char>(kit.od_get_key(true));
  if (n == 0 || st.command == 'Q' || st.command == 'q') {
    st.list.reset();
    return false;
  }
  return true;
}

// A last line without a line end still gets one on the screen.
bool line_ended(const RunState& st, std::size_t len) {
  return st.reading[len - 1] == '\n' || !st.list->at_end();
}

// ASCII letters only: the list's bytes are CP437, whose other letters have
// no case the search knows of.
void upper_case(std::string& s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

}  // namespace

void view_list(kit::Kit& kit, RunState& st) {
  new_page(kit, st, Listing::view);
  list::Error why;
  st.list = st.store->read(why);
  if (!st.list) {
    tell_sysop_list_trouble(st, why);
    kit.od_disp_str("\x1b[0;1;31m");
    kit.od_disp_str(std::string(screens::kListTrouble) + "\r\n\r\n");
    kit.od_disp_str(screens::page_prompt(false));
    st.command = static_cast<char>(kit.od_get_key(true));
    return;
  }
  long long n = 0;
  for (;;) {
    const std::size_t len = st.list->next_line(st.reading);
    if (len == 0) {
      if (st.list->error() != 0) tell_sysop_list_trouble(st, {list::kListFile, st.list->error()});
      n = 0;
      prompt(kit, st, n);
      return;
    }
    ++n;
    if (n == list::kPageLines + 1) {
      // The 21st line opens the next page: it waits in `reading` meanwhile.
      if (!prompt(kit, st, n)) return;
      n = 0;
      new_page(kit, st, Listing::view);
      n = 1;
    }
    const std::string_view line = list::piece_text(st.reading, len);
    draw(kit, screens::listed_line(st.featured, line, line, line_ended(st, len)));
  }
}

void search_list(kit::Kit& kit, RunState& st) {
  list::Error why;
  st.list = st.store->read(why);
  if (!st.list) {
    tell_sysop_list_trouble(st, why);
    draw(kit, screens::list_problem());
    kit.wait_key_ms(kListTroubleShownMs);
    return;
  }
  draw(kit, screens::side_panel(screens::PanelKind::search));
  kit.od_disp_str(screens::kMenuColour);
  kit.show_local_cursor();
  place(kit, screens::kSearchHole);
  st.bbs_name = kit.od_input_str(15, kit::chars::printable);
  place(kit, screens::kAfterSearchHole);
  kit.hide_local_cursor();

  long long n = 0;
  upper_case(st.bbs_name);
  new_page(kit, st, Listing::search);
  for (;;) {
    // Lines that cannot match go by without being read one at a time.
    st.list->skip_lines_without(st.bbs_name, true);
    const std::size_t len = st.list->next_line(st.reading);
    if (len == 0) {
      if (st.list->error() != 0) tell_sysop_list_trouble(st, {list::kListFile, st.list->error()});
      n = 0;
      prompt(kit, st, n);
      return;
    }
    // The piece as read is shown; its upper-cased copy is what is searched.
    const std::string_view line = list::piece_text(st.reading, len);
    st.reader.assign(line);
    upper_case(st.reader);
    if (st.reader.find(st.bbs_name) == std::string::npos) continue;
    ++n;
    draw(kit, screens::listed_line(st.featured, line, st.reader, line_ended(st, len)));
    if (n == list::kPageLines) {
      if (!prompt(kit, st, n)) return;
      n = 0;
      new_page(kit, st, Listing::search);
    }
  }
}

}  // namespace vq::ops
