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

#include "door/options.hpp"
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
  const std::string program =
      args.empty() ? std::string("velloquard") : std::filesystem::path(args[0]).filename().string();
  const ParsedCommandLine parsed = parse_command_line(
      std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
  if (!parsed.error.empty()) {
    // One line that stays on screen; the whole help would scroll it away.
    std::fprintf(stderr, "%s: %s (try %s --help)\n", program.c_str(), parsed.error.c_str(),
                 program.c_str());
    return kit::kExitUsage;
  }
  const DoorOptions& o = parsed.options;
  if (o.help) {
    std::fputs(usage_text(program).c_str(), stdout);
    return 0;
  }
  if (o.version) {
    std::fputs(version_text().c_str(), stdout);
    return 0;
  }
  if (o.featured_name) st.featured = {*o.featured_name, *o.featured_phone};
  const kit::StartSettings settings{
      program, o.kit,
      "Hint: to try the door on this terminal, run " + program +
          " --local;\n"
          "      to name the drop file, add -d PATH (the file or its folder).\n"};
  try {
    std::unique_ptr<kit::Kit> kit = kit::od_init(settings, poller);
    st.hold_sysop_lines = kit->local();
    kit->od_clr_scr();
    if (o.log) {
      st.log = ops::DoorLog(*o.log);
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
