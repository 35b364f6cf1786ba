// main's work: owns the run state, starts the kit, counts the list, and
// runs the menu until the caller quits or the kit ends the session.
#include "door/run.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kit/od.hpp"
#include "list/list_file.hpp"
#include "list/store.hpp"
#include "ops/flows.hpp"
#include "ops/run_state.hpp"
#include "screens/screens.hpp"

namespace vq::door {

namespace {

constexpr int kDoorErrorlevel = 40;

[[noreturn]] void quit(kit::Kit& kit) {
  ops::place(kit, screens::kClosingAt);
  kit.od_disp_str(screens::kClosing);
  kit.pause_ms(300);
  kit.od_exit(kDoorErrorlevel, false);
}

// The door's own options, --featured-name, --featured-phone and --log,
// taken out of the command line before the kit reads the rest. Returns
// false after one line on standard error when they are wrong.
bool take_door_options(std::vector<std::string>& args, screens::Featured& featured,
                       std::string& log_path) {
  std::optional<std::string> name;
  std::optional<std::string> phone;
  std::optional<std::string> log;
  std::vector<std::string> rest;
  std::string problem;
  for (std::size_t i = 0; i < args.size() && problem.empty(); ++i) {
    const std::string& arg = args[i];
    std::optional<std::string>* target = nullptr;
    std::string option;
    for (const char* o : {"--featured-name", "--featured-phone", "--log"}) {
      if (arg == o || arg.starts_with(std::string(o) + "=")) {
        option = o;
        target = option == "--featured-name" ? &name : option == "--featured-phone" ? &phone : &log;
      }
    }
    if (i == 0 || target == nullptr) {
      rest.push_back(arg);
      continue;
    }
    // Two logs would be one option lost, whichever came last.
    if (option == "--log" && log) problem = "--log given twice";
    if (!problem.empty()) break;
    if (arg.size() > option.size()) {
      *target = arg.substr(option.size() + 1);
    } else if (i + 1 < args.size()) {
      *target = args[++i];
    } else {
      problem = "option " + option + " needs a value";
    }
  }
  if (problem.empty() && name.has_value() != phone.has_value())
    problem = "--featured-name and --featured-phone go together";
  if (problem.empty() && name && !screens::featured_name_ok(*name))
    problem = "bad --featured-name: it takes 1 to 26 printable characters";
  if (problem.empty() && phone && !screens::featured_phone_ok(*phone))
    problem = "bad --featured-phone: it takes 1 to 12 digits and dashes";
  if (problem.empty() && log && log->empty()) problem = "bad --log: it takes a file name";
  if (problem.empty() && log) {
    // From the folder the door was started in, as the drop file's path: -C
    // changes folder later.
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(*log, ec);
    if (ec)
      problem = "bad --log " + *log + ": " + ec.message();
    else
      log_path = full.string();
  }
  if (!problem.empty()) {
    std::fprintf(stderr, "velloquard: %s (try velloquard --help)\n", problem.c_str());
    return false;
  }
  if (name) featured = {*name, *phone};
  args = std::move(rest);
  return true;
}

// The menu's idle state: the empty side panel and the cursor in the key cell.
void menu_idle(kit::Kit& kit, ops::RunState& st) {
  st.cur_page = 0;
  ops::draw(kit, screens::side_panel(screens::PanelKind::idle));
  kit.od_disp_str(screens::kMenuColour);
  ops::place(kit, screens::kMenuKey);
  kit.hide_local_cursor();
}

void menu_full(kit::Kit& kit, ops::RunState& st) {
  kit.od_clr_scr();
  kit.od_disp_str(screens::menu_box());
  menu_idle(kit, st);
}

[[noreturn]] void menu(kit::Kit& kit, ops::RunState& st) {
  menu_full(kit, st);
  for (;;) {
    st.command = static_cast<char>(kit.od_get_key(true));
    switch (st.command) {
      case 'A':
      case 'a':
        ops::add_form(kit, st);
        menu_idle(kit, st);
        break;
      case 'S':
      case 's':
        ops::search_list(kit, st);
        menu_full(kit, st);
        break;
      case 'V':
      case 'v':
        ops::view_list(kit, st);
        menu_full(kit, st);
        break;
      case 'Q':
      case 'q':
        quit(kit);
      default:
        break;  // nothing redrawn; the menu goes on waiting
    }
  }
}

}  // namespace

int run_door(const std::vector<std::string>& args, kit::Poller& poller,
             std::optional<std::time_t> start_time) {
  ops::RunState st;
  st.lt = start_time ? *start_time : std::time(nullptr);
  localtime_r(&st.lt, &st.ptr);
  std::vector<std::string> kit_args = args;
  std::string log_path;
  if (!take_door_options(kit_args, st.featured, log_path)) return kit::kExitUsage;
  try {
    std::unique_ptr<kit::Kit> kit = kit::od_init(kit_args, poller);
    st.hold_sysop_lines = kit->local();
    kit->od_clr_scr();
    if (!log_path.empty()) {
      st.log = ops::DoorLog(log_path);
      st.log.set_caller(kit->node(), kit->user_name());
    }
    // Long scans and the wait for the list's lock still notice a hang-up.
    auto store = std::make_unique<list::FileListStore>(
        list::kListFile,
        list::ListWatch{[&kit] { kit->tend(); }, [&kit](int ms) { return kit->wait_outside(ms); }});
    // The log's line goes in while the list's lock is held: the log is in
    // the order of the list, whichever nodes added.
    if (st.log.on()) store->on_added([&st](const list::Record& r) { st.log.added(r); });
    // Something beside the list that was in the way of an add (a planted
    // note, say) and was dealt with: the sysop hears of it.
    store->on_problem([&st](const list::Error& what) { ops::tell_sysop_list_trouble(st, what); });
    st.store = std::move(store);
    list::Error why;
    std::unique_ptr<list::ListStream> list = st.store->read(why);
    if (!list) {
      ops::tell_sysop_list_trouble(st, why);
      kit->od_disp_str(screens::kListMissing);
      // Long enough to be read before the host's own screen comes back.
      kit->wait_key_ms(ops::kListTroubleShownMs);
      quit(*kit);
    }
    kit->od_disp_str(screens::kReadingList);
    st.pages = list::list_count_pages(*list);
    if (list->error() != 0) ops::tell_sysop_list_trouble(st, {list::kListFile, list->error()});
    list.reset();
    menu(*kit, st);
  } catch (const kit::KitEnd& e) {
    // The kit has given the terminal back by now.
    ops::tell_held_sysop_lines(st);
    return e.code;
  } catch (const std::exception& e) {
    // Out of memory and the like: the kit has restored the terminal on the
    // way out; the host gets the carrier-loss code and its log the reason.
    ops::tell_held_sysop_lines(st);
    std::fprintf(stderr, "velloquard: %s\n", e.what());
    return kit::kExitCarrierLost;
  }
}

}  // namespace vq::door
