// The add form: panel, four fields, duplicate check, confirm, append.
#include <filesystem>
#include <string>
#include <string_view>

#include "ops/flows.hpp"
#include "screens/screens.hpp"

namespace vq::ops {

namespace {

char wait_yes_no(kit::Kit& kit, RunState& st) {
  for (;;) {
    st.command = static_cast<char>(kit.od_get_key(true));
    if (st.command == 'Y' || st.command == 'y') return 'Y';
    if (st.command == 'N' || st.command == 'n') return 'N';
  }
}

// A list file that cannot be read or written: say so below the menu and wait
// for a key, so the caller has seen it before the menu takes over again.
void report_problem(kit::Kit& kit, RunState& st, const std::string& why) {
  tell_sysop_list_trouble(st, why);
  draw(kit, screens::list_problem(why));
  kit.show_local_cursor();
  st.command = static_cast<char>(kit.od_get_key(true));
  draw(kit, screens::list_problem_cleared());
}

// How long a refusal stays before the menu takes over again.
constexpr int kRefusalShownMs = 2000;

// The messages all go over the name hole.
void show_message(kit::Kit& kit, std::string_view text) {
  kit.od_set_cursor(screens::kMessageRow, screens::kMessageCol);
  kit.od_disp_str(text);
}

// "Already on listing!" for long enough to be read; a key ends it early
// and is only that, not a menu choice.
void show_refusal(kit::Kit& kit) {
  show_message(kit, screens::kDuplicate);
  kit.wait_key_ms(kRefusalShownMs);
}

// Empties a hole of `width` cells and leaves the cursor at `col`, in the
// typing colour: after N at Correct a shorter answer must not leave the end
// of the old one on screen.
void clear_hole(kit::Kit& kit, int row, int first_col, int width, int col) {
  kit.od_set_cursor(row, first_col);
  kit.od_disp_str("\x1b[0m");
  kit.od_disp_str(std::string(static_cast<std::size_t>(width), ' '));
  kit.od_set_cursor(row, col);
  kit.od_disp_str(screens::kMenuColour);
}

void read_fields(kit::Kit& kit, RunState& st) {
  // The name hole also holds the checking message and the echoed name.
  clear_hole(kit, 4, 53, 19, 54);
  st.bbs_name = kit.od_input_str(16, kit::chars::printable);
  clear_hole(kit, 6, 64, 4, 64);
  st.area_code = kit.od_input_str(3, kit::chars::digits);
  clear_hole(kit, 8, 64, 4, 64);
  st.prefix = kit.od_input_str(3, kit::chars::digits);
  clear_hole(kit, 10, 64, 5, 64);
  st.last_four = kit.od_input_str(4, kit::chars::digits);
  kit.hide_local_cursor();
}

}  // namespace

void add_form(kit::Kit& kit, RunState& st) {
  list::Record record;
  for (;;) {
    draw(kit, screens::side_panel(screens::PanelKind::add));
    kit.show_local_cursor();
    for (;;) {
      read_fields(kit, st);

      show_message(kit, screens::kChecking);
      record = {st.bbs_name, st.area_code, st.prefix, st.last_four, list::added_stamp(st.ptr)};
      std::string why;
      const list::PhoneCheck check = st.store->has_phone(record.key(), why);
      if (check == list::PhoneCheck::found) {
        show_refusal(kit);
        return;
      }
      if (check == list::PhoneCheck::failed) {
        report_problem(kit, st, why);
        return;
      }

      kit.show_local_cursor();
      show_message(kit, screens::kClearName);
      show_message(kit, screens::kEchoColour);
      kit.od_disp_str(" " + st.bbs_name);
      kit.od_set_cursor(12, 67);
      if (wait_yes_no(kit, st) == 'Y') break;
    }

    std::string why;
    const list::AppendResult added = st.store->append(record, why);
    if (added == list::AppendResult::duplicate) {
      // Another node added this number while the caller was confirming.
      show_refusal(kit);
      return;
    }
    if (added == list::AppendResult::failed) {
      report_problem(kit, st, why);
      return;
    }
    list::PageCount count{st.pagers, st.entry_count};
    list::count_one_more(count);
    st.pagers = count.pagers;
    st.entry_count = count.entry_count;
    kit.od_set_cursor(14, 67);
    if (wait_yes_no(kit, st) == 'N') return;
  }
}

}  // namespace vq::ops
