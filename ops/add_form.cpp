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

// A list file that cannot be read or written: the caller is told below the
// menu, for long enough to read it, and the sysop is told why.
void report_problem(kit::Kit& kit, RunState& st, const list::Error& why) {
  tell_sysop_list_trouble(st, why);
  draw(kit, screens::list_problem());
  kit.show_local_cursor();
  kit.wait_key_ms(kListTroubleShownMs);
  draw(kit, screens::list_problem_cleared());
}

// How long a refusal stays before the door goes on.
constexpr int kRefusalShownMs = 2000;

// The messages all go over the name hole.
void show_message(kit::Kit& kit, std::string_view text) {
  place(kit, {screens::kMessageRow, screens::kMessageCol});
  kit.od_disp_str(text);
}

// A refusal for long enough to be read; a key ends it early and is only
// that, not a menu choice or an answer.
void show_refusal(kit::Kit& kit, std::string_view text) {
  show_message(kit, text);
  kit.wait_key_ms(kRefusalShownMs);
}

// Typed again after N at Correct or a refused number: every hole is emptied
// first, so that the caller sees an empty form and not answers that are no
// longer the ones that count.
void clear_holes(kit::Kit& kit) {
  show_message(kit, screens::kClearName);
  for (const screens::Place hole : {screens::kAreaHole, screens::kPrefixHole}) {
    place(kit, hole);
    kit.od_disp_str(std::string(screens::kAreaHoleWidth, ' '));
  }
  place(kit, screens::kLastFourHole);
  kit.od_disp_str(std::string(screens::kLastFourHoleWidth, ' '));
}

// A name of nothing but spaces is no name.
bool blank(const std::string& name) { return name.find_first_not_of(' ') == std::string::npos; }

// Reads the four fields; false when the name is left empty, the caller's way
// out of the form, and then the number is not asked for.
bool read_fields(kit::Kit& kit, RunState& st) {
  kit.od_disp_str(screens::kMenuColour);
  place(kit, screens::kNameHole);
  st.bbs_name = kit.od_input_str(16, kit::chars::printable);
  if (blank(st.bbs_name)) {
    kit.hide_local_cursor();
    return false;
  }
  place(kit, screens::kAreaHole);
  st.area_code = kit.od_input_str(3, kit::chars::digits);
  place(kit, screens::kPrefixHole);
  st.prefix = kit.od_input_str(3, kit::chars::digits);
  place(kit, screens::kLastFourHole);
  st.last_four = kit.od_input_str(4, kit::chars::digits);
  kit.hide_local_cursor();
  return true;
}

// The record's number column holds a whole 3-3-4 number: a shorter part
// would store a line that breaks the layout, and would be found inside a
// longer listed number by the duplicate check.
bool whole_number(const RunState& st) {
  return st.area_code.size() == 3 && st.prefix.size() == 3 && st.last_four.size() == 4;
}

}  // namespace

void add_form(kit::Kit& kit, RunState& st) {
  list::Record record;
  for (;;) {
    draw(kit, screens::side_panel(screens::PanelKind::add));
    kit.show_local_cursor();
    for (bool again = false;; again = true) {
      if (again) {
        kit.show_local_cursor();
        clear_holes(kit);
      }
      if (!read_fields(kit, st)) return;
      if (!whole_number(st)) {
        show_refusal(kit, screens::kShortNumber);
        continue;
      }

      show_message(kit, screens::kChecking);
      record = {st.bbs_name, st.area_code, st.prefix, st.last_four, list::added_stamp(st.ptr)};
      list::Error why;
      const list::PhoneCheck check = st.store->has_phone(record.key(), why);
      if (check == list::PhoneCheck::found) {
        show_refusal(kit, screens::kDuplicate);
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
      place(kit, screens::kCorrectHole);
      if (wait_yes_no(kit, st) == 'Y') break;
    }

    list::Error why;
    const list::AppendResult added = st.store->append(record, why);
    if (added == list::AppendResult::duplicate) {
      // Another node added this number while the caller was confirming.
      show_refusal(kit, screens::kDuplicate);
      return;
    }
    if (added == list::AppendResult::failed) {
      report_problem(kit, st, why);
      return;
    }
    list::count_one_more(st.pages);
    place(kit, screens::kAnotherHole);
    if (wait_yes_no(kit, st) == 'N') return;
  }
}

}  // namespace vq::ops
