// Whole sessions of the built door, started the way a host starts it: a
// DOOR32.SYS in the working folder and the caller on a socketpair that is
// the door's standard input and output (or an inherited telnet socket).
// What the caller sees is checked as bytes and as the rendered 80x24 screen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kit/cp437.hpp"
#include "screens/screens.hpp"
#include "tests/support/door_process.hpp"
#include "tests/support/golden.hpp"
#include "tests/support/labels.hpp"
#include "tests/support/vt_screen.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;
using test::DoorProcess;

constexpr std::string_view kMenuReady =
    "\x1b[0;1;34m"
    "\x1b[13;23H";
constexpr std::string_view kCorrectCell = "\x1b[12;67H";
constexpr std::string_view kAnotherCell = "\x1b[14;67H";
// The cursor in the prefix hole: the last bytes the add form sends before it
// reads the prefix.
const std::string kPrefixHole = "\x1b[8;64H";

std::string record(const std::string& name, const std::string& phone,
                   const std::string& stamp = "Sat Mar 05 14:03:09 1994") {
  std::string line = name;
  line.resize(26, ' ');
  return line + phone + "   Added " + stamp + "\r\n";
}

// n records "BBS Number NN"; record 5 (when there) holds the featured number.
std::string numbered_list(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "BBS Number %02d", i);
    char phone[32];
    std::snprintf(phone, sizeof phone, "555-%03d-%04d", 200 + i, 3000 + i);
    out += record(name, i == 5 ? std::string(screens::featured_phone) : phone);
  }
  return out;
}

class Session {
 public:
  explicit Session(
      std::optional<std::string> list, DoorProcess::Mode mode = DoorProcess::Mode::stdio,
      std::vector<std::string> args = {},
      const std::function<void(DoorProcess::Options&, const test::TempDir&)>& tweak = {}) {
    if (list) dir_.write("BBS.TXT", *list);
    DoorProcess::Options o;
    o.mode = mode;
    o.cwd = dir_.path();
    o.args = std::move(args);
    if (mode != DoorProcess::Mode::stdio) {
      dir_.write("door32.sys", test::door32_sys(2, o.fd_number, "Frostbyte", 45));
    } else {
      dir_.write("DOOR32.SYS", test::door32_sys(0, -1, "Frostbyte", 45));
    }
    if (tweak) tweak(o, dir_);
    door_ = std::make_unique<DoorProcess>(o);
  }

  // Waits until `needle` arrives after what earlier waits consumed.
  void await(std::string_view needle) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::size_t at;
    while ((at = door_->output().find(needle, mark_)) == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "never arrived: " << testing::PrintToString(std::string(needle));
      door_->wait_for("\x01never\x02", 20ms);
    }
    mark_ = at + needle.size();
  }
  void keys(std::string_view k) { door_->send(k); }
  // The caller's screen as it stands now.
  const test::VtScreen& screen() {
    screen_.feed(std::string_view(door_->output()).substr(fed_));
    fed_ = door_->output().size();
    return screen_;
  }
  std::string since(std::size_t from) const { return door_->output().substr(from); }
  std::size_t received() const { return door_->output().size(); }
  std::string file() const { return dir_.read("BBS.TXT"); }
  DoorProcess& door() { return *door_; }
  const test::TempDir& dir() const { return dir_; }

 private:
  test::TempDir dir_;
  std::unique_ptr<DoorProcess> door_;
  test::VtScreen screen_;
  std::size_t fed_ = 0;
  std::size_t mark_ = 0;
};

// `n` cells of a row from column `col` (1-based), as UTF-8 text.
std::string cells(const test::VtScreen& screen, int row, int col, int n) {
  std::string out;
  for (int c = col; c < col + n; ++c) out += screen.cell(row, c).ch;
  return out;
}

void add_entry(Session& s, std::string_view name, std::string_view area, std::string_view prefix,
               std::string_view last) {
  s.keys("A");
  s.await("\x1b[4;54H");
  s.keys(std::string(name) + "\r" + std::string(area) + "\r" + std::string(prefix) + "\r" +
         std::string(last) + "\r");
}

TEST(Session, StartUpShowsTheMenuAndQuitEndsWith40) {
  Session s(numbered_list(3));
  s.await(kMenuReady);
  const std::string expected_start = std::string("\f\x1b[2J\x1b[H\x1b[0m") +
                                     std::string(screens::kReadingList) + "\f\x1b[2J\x1b[H\x1b[0m" +
                                     screens::menu_box();
  EXPECT_EQ(s.since(0).substr(0, expected_start.size()), expected_start);
  test::expect_golden_screen(s.screen(), "menu");

  // Keys other than A, S, V and Q (and an arrow key) change nothing.
  const std::size_t before = s.received();
  s.keys("xz1 \r\x1b[A\x1b[B");
  s.door().settle(200ms);
  EXPECT_EQ(s.received(), before);

  const auto started = std::chrono::steady_clock::now();
  s.keys("q");
  EXPECT_EQ(s.door().wait_exit(), 40);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(s.screen().row_text(22).substr(0, 18), "...Closing Shop...");
}

// A drop file that says plain text (emulation 0) still gets the door's ANSI
// screens, cursor placement included, so the panels do not pile up.
TEST(Session, PlainTextInTheDropFileGetsTheAnsiScreens) {
  Session s(numbered_list(3), DoorProcess::Mode::stdio, {},
            [](DoorProcess::Options&, const test::TempDir& dir) {
              dir.write("DOOR32.SYS", test::door32_sys(0, -1, "Frostbyte", 45, 0));
            });
  s.await(kMenuReady);
  test::expect_golden_screen(s.screen(), "menu");
  s.keys("A");
  s.await("\x1b[4;54H");
  EXPECT_EQ(cells(s.screen(), 1, 49, 2), cells(s.screen(), 1, 1, 2));
  s.door().hang_up();
  EXPECT_EQ(s.door().wait_exit(), 1);
}

// Standard error, which hosts log, to a file in the door's folder.
void stderr_to_file(DoorProcess::Options& o, const test::TempDir& dir) {
  o.stderr_file = dir.path() / "stderr.txt";
}

TEST(Session, MissingListFileEndsAfterTheClosingText) {
  Session s(std::nullopt, DoorProcess::Mode::stdio, {}, stderr_to_file);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(s.door().wait_exit(8s), 40);
  // Held three seconds to be read, then the closing text's 300 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3300ms);
  EXPECT_EQ(s.since(0), std::string("\f\x1b[2J\x1b[H\x1b[0m") + std::string(screens::kListMissing) +
                            "\x1b[22;1H" + std::string(screens::kClosing));
  const test::VtScreen& screen = s.screen();
  EXPECT_EQ(screen.row_text(1).substr(0, 47), "Error Encountered!  Cannot open 'BBS.TXT' file.");
  EXPECT_EQ(screen.row_text(22).substr(0, 18), "...Closing Shop...");
  // The sysop's log gets the full path and the reason, in one line.
  EXPECT_EQ(s.dir().read("stderr.txt"), "velloquard: " + (s.dir().path() / "BBS.TXT").string() +
                                            ": No such file or directory\n");
}

// The missing-list text is held for reading, but a key cuts it short, and a
// hang-up or a signal ends the door at once.
TEST(Session, MissingListTextWaitsOnlyForTheCaller) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* what;
    std::function<void(Session&)> act;
    int code;
  };
  const Case cases[] = {
      {"a key", [](Session& s) { s.keys("x"); }, 40},
      {"a hang-up", [](Session& s) { s.door().hang_up(); }, 1},
      {"SIGTERM", [](Session& s) { ::kill(s.door().pid(), SIGTERM); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session s(std::nullopt);
    s.await(screens::kListMissing);
    const auto acted = Clock::now();
    c.act(s);
    EXPECT_EQ(s.door().wait_exit(), c.code);
    EXPECT_LT(Clock::now() - acted, 1500ms);
  }
}

TEST(Session, AddFormStoresTheRecordAndRedrawsOnlyThePanel) {
  Session s(numbered_list(2));
  s.await(kMenuReady);
  const std::size_t form_began = s.received();
  s.keys("A");
  s.await("\x1b[4;54H");
  s.keys("My @BBS`\r555\r");
  s.await(kPrefixHole);
  test::expect_golden_screen(s.screen(), "add_form_mid_entry");

  s.keys("123\r4567\r");
  s.await(kCorrectCell);
  EXPECT_EQ(cells(s.screen(), 4, 53, 19), " My @BBS`          ");
  s.keys("xY");
  s.await(kAnotherCell);
  s.keys("N");
  s.await(kMenuReady);
  // Back at the menu: the menu box was not sent again, nor was the screen
  // cleared; only the panel beside it was redrawn.
  const std::string sent = s.since(form_began);
  const std::string menu = screens::menu_box();
  const std::string menu_top = menu.substr(0, menu.find("\r\n"));
  EXPECT_EQ(sent.find(menu_top), std::string::npos);
  EXPECT_EQ(sent.find("VELLOQUARD"), std::string::npos);
  EXPECT_EQ(sent.find('\f'), std::string::npos);
  EXPECT_EQ(sent.find("\x1b[2J"), std::string::npos);
  for (const screens::Part& part : screens::side_panel(screens::PanelKind::idle))
    EXPECT_NE(sent.find(part.bytes), std::string::npos) << "row " << part.row;
  const std::string list = s.file();
  EXPECT_EQ(list.substr(numbered_list(2).size(), 26), "My @BBS`                  ");
  EXPECT_EQ(list.substr(numbered_list(2).size() + 26, 12), "555-123-4567");
  EXPECT_EQ(cells(s.screen(), 4, 49, 27), cells(s.screen(), 3, 49, 27));

  // The new entry shows in the view exactly as typed, at sign and backquote included.
  s.keys("V");
  s.await(screens::page_prompt(false));
  EXPECT_NE(s.screen().text().find("   My @BBS`                  555-123-4567   Added"),
            std::string::npos);
  s.keys("q");
  s.await(kMenuReady);
  s.keys("Q");
  EXPECT_EQ(s.door().wait_exit(), 40);
}

TEST(Session, AddFormFlows) {
  Session s(record("Old Board", "555-123-4567"));
  s.await(kMenuReady);
  const std::string original = s.file();

  // A number already listed is refused and nothing is written.
  add_entry(s, "Same Number", "555", "123", "4567");
  s.await(screens::kDuplicate);
  s.await(kMenuReady);
  EXPECT_EQ(s.file(), original);

  // Opened by mistake: Enter on the empty name is the way back to the menu.
  s.keys("A");
  s.await("\x1b[4;54H");
  s.keys("  \r");
  s.await("\x1b[1;49H");  // the idle panel
  s.await(kMenuReady);
  EXPECT_EQ(s.file(), original);

  // A short part is refused before the list is read; the form is empty
  // again, and an empty name leaves it.
  {
    using Clock = std::chrono::steady_clock;
    add_entry(s, "Short Key", "55", "123", "4567");
    s.await(screens::kShortNumber);
    const auto shown = Clock::now();
    s.await("\x1b[4;54H");
    EXPECT_GE(Clock::now() - shown, 1900ms);
    const test::VtScreen& screen = s.screen();
    EXPECT_EQ(cells(screen, 4, 53, 19), std::string(19, ' '));
    EXPECT_EQ(cells(screen, 6, 64, 4), "    ");
    EXPECT_EQ(cells(screen, 8, 64, 4), "    ");
    EXPECT_EQ(cells(screen, 10, 64, 5), "     ");
    s.keys("\r");
    s.await(kMenuReady);
    EXPECT_EQ(s.file(), original);
  }

  // N at Correct asks all four fields again over the same panel; Y writes one line.
  add_entry(s, "First Try", "111", "111", "1111");
  s.await(kCorrectCell);
  const std::size_t at_correct = s.received();
  s.keys("n");
  s.await("\x1b[4;54H");
  EXPECT_EQ(s.since(at_correct).find("\x1b[1;49H"), std::string::npos);  // panel not redrawn
  s.keys("Second\r222\r333\r4444\r");
  s.await(kCorrectCell);
  s.keys("y");
  s.await(kAnotherCell);
  // Y to Add Another draws the panel afresh.
  const std::size_t at_another = s.received();
  s.keys("y");
  s.await("\x1b[4;54H");
  EXPECT_NE(s.since(at_another).find("\x1b[1;49H"), std::string::npos);
  s.keys("Third\r333\r444\r5555\r");
  s.await(kCorrectCell);
  s.keys("Y");
  s.await(kAnotherCell);
  s.keys("n");
  s.await(kMenuReady);

  const std::string list = s.file();
  ASSERT_EQ(list.size(), original.size() + 2 * 73);
  const std::string second = list.substr(original.size(), 73);
  const std::string third = list.substr(original.size() + 73, 73);
  EXPECT_EQ(second.substr(0, 38), "Second                    222-333-4444");
  EXPECT_EQ(third.substr(0, 38), "Third                     333-444-5555");
  // One run, one stamp.
  EXPECT_EQ(second.substr(38), third.substr(38));
  EXPECT_EQ(list.find("First Try"), std::string::npos);
  s.keys("q");
  EXPECT_EQ(s.door().wait_exit(), 40);
}

// "Already on listing!" stays about two seconds before the idle panel
// replaces it, also when another node listed the number while this caller
// was confirming; a key ends the wait early and is no menu choice. The
// same waits are checked on a fake clock in ops/flows_test.cpp; this one
// waits out two real holds end to end, hence the label.
VQ_LABELLED_TEST(stress, Session, AlreadyOnListingStaysToBeRead) {
  using Clock = std::chrono::steady_clock;
  const std::string idle_panel = "\x1b[1;49H";
  Session s(record("Old Board", "555-123-4567"));
  s.await(kMenuReady);

  // Left alone: about two seconds.
  add_entry(s, "Again", "555", "123", "4567");
  s.await(screens::kDuplicate);
  const auto shown = Clock::now();
  s.await(idle_panel);
  EXPECT_GE(Clock::now() - shown, 1900ms);
  s.await(kMenuReady);

  // A key ends it; the V does not open the view.
  add_entry(s, "Again", "555", "123", "4567");
  s.await(screens::kDuplicate);
  std::size_t at = s.received();
  s.door().settle(1000ms, 1200ms);
  EXPECT_EQ(s.since(at).find(idle_panel), std::string::npos) << "the message went too soon";
  EXPECT_NE(s.screen().row_text(4).find("Already on listing!"), std::string::npos);
  s.keys("v");
  s.await(idle_panel);
  s.await(kMenuReady);
  at = s.received();
  s.door().settle(300ms);
  EXPECT_EQ(s.since(at), "");

  // Another node lists the number while this caller confirms.
  add_entry(s, "Mine", "555", "777", "8888");
  s.await(kCorrectCell);
  const std::string theirs = record("Theirs", "555-777-8888");
  {
    std::ofstream other(s.dir().path() / "BBS.TXT", std::ios::binary | std::ios::app);
    other << theirs;
  }
  s.keys("y");
  s.await(screens::kDuplicate);
  const auto refused = Clock::now();
  s.await(idle_panel);
  EXPECT_GE(Clock::now() - refused, 1900ms);
  s.await(kMenuReady);
  EXPECT_EQ(s.file(), record("Old Board", "555-123-4567") + theirs);

  s.keys("q");
  EXPECT_EQ(s.door().wait_exit(), 40);
}

// N at Correct: the form is emptied at once, before the name is typed
// again, and then each hole shows what will be stored.
TEST(Session, RetypedFieldsShowExactlyWhatIsStored) {
  Session s(numbered_list(1));
  s.await(kMenuReady);
  add_entry(s, "A Longer Name", "135", "246", "1354");
  s.await(kCorrectCell);
  s.keys("n");
  s.await("\x1b[4;54H");
  {
    const test::VtScreen& screen = s.screen();
    EXPECT_EQ(cells(screen, 4, 53, 19), std::string(19, ' '));
    EXPECT_EQ(cells(screen, 6, 64, 4), "    ");
    EXPECT_EQ(cells(screen, 8, 64, 4), "    ");
    EXPECT_EQ(cells(screen, 10, 64, 5), "     ");
  }
  s.keys("Short\r999\r888\r7777\r");
  s.await(kCorrectCell);
  const test::VtScreen& screen = s.screen();
  EXPECT_EQ(cells(screen, 4, 53, 19), " Short" + std::string(13, ' '));
  EXPECT_EQ(cells(screen, 6, 64, 4), "999 ");
  EXPECT_EQ(cells(screen, 8, 64, 4), "888 ");
  EXPECT_EQ(cells(screen, 10, 64, 5), "7777 ");
  s.keys("y");
  s.await(kAnotherCell);
  EXPECT_EQ(s.file().substr(numbered_list(1).size(), 38), "Short                     999-888-7777");
  s.keys("n");
  s.await(kMenuReady);
  s.keys("q");
  EXPECT_EQ(s.door().wait_exit(), 40);
}

TEST(Session, ViewShowsTwentyLinesAPageWithTheFeaturedLine) {
  Session s(numbered_list(21));
  s.await(kMenuReady);
  s.keys("v");
  s.await(screens::page_prompt(true));
  test::expect_golden_screen(s.screen(), "view_page_1");
  s.keys(" ");
  s.await(screens::page_prompt(false));
  test::expect_golden_screen(s.screen(), "view_page_2");
  s.keys("x");
  s.await(kMenuReady);

  // Any number of listings in one run; Q at a continue prompt goes straight back.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    s.keys("V");
    s.await(screens::page_prompt(true));
    s.keys(i % 2 ? "q" : "Q");
    s.await(kMenuReady);
    EXPECT_EQ(cells(s.screen(), 2, 13, 24), "VELLOQUARD  Door  v 1.3 ");
  }
  s.keys("q");
  EXPECT_EQ(s.door().wait_exit(), 40);
}

TEST(Session, SearchIgnoresCaseAndEndsOnAnEmptyPageAfterTwentyMatches) {
  std::string list = numbered_list(20);
  list += record("Other Place", "444-444-4444");
  list += record("Another bbs here", "444-444-4445");
  Session s(list);
  s.await(kMenuReady);
  s.keys("S");
  s.await("\x1b[5;54H");
  s.keys("number\r");
  s.await(screens::page_prompt(true));
  test::expect_golden_screen(s.screen(), "search_page_1");
  s.keys("\r");
  s.await(screens::page_prompt(false));
  const test::VtScreen& empty = s.screen();
  EXPECT_NE(empty.row_text(2).find("Page 2 : Hunting for NUMBER"), std::string::npos);
  EXPECT_NE(empty.row_text(4).find("Press any key to return"), std::string::npos);
  s.keys("a");
  s.await(kMenuReady);

  s.keys("s");
  s.await("\x1b[5;54H");
  s.keys("BbS h\r");
  s.await(screens::page_prompt(false));
  EXPECT_EQ(s.screen().row_text(4).substr(0, 19), "   Another bbs here");
  s.keys("q");
  s.await(kMenuReady);
  s.keys("q");
  EXPECT_EQ(s.door().wait_exit(), 40);
}

// Every line of a list file ends in CR LF (nothing half-written).
void expect_whole_lines(const std::string& file) {
  EXPECT_TRUE(file.empty() || file.ends_with("\r\n")) << testing::PrintToString(file);
  for (std::size_t at = 0; (at = file.find('\n', at)) != std::string::npos; ++at)
    EXPECT_TRUE(at > 0 && file[at - 1] == '\r') << "bare LF at " << at;
}

// The caller hangs up at each place the door waits: carrier loss, and the
// file holds exactly what was confirmed before, in whole lines.
TEST(Session, HangUpAtAnyWaitEndsWithCarrierLoss) {
  const std::string first = "AFirst\r555\r123\r4567\r";
  const std::string second = "Second\r555\r765\r4321\r";
  struct Case {
    const char* where;
    std::string keys;
    std::string ready;      // what shows the door has reached the wait
    const char* confirmed;  // the entry the file must have gained, if any
  };
  const Case cases[] = {
      {"menu", "", "", nullptr},  // the menu was awaited already
      {"name field", "A", "\x1b[4;54H", nullptr},
      {"name half typed", "AFir", "Fir", nullptr},
      {"area code field", "AFirst\r", "\x1b[6;64H", nullptr},
      {"prefix field", "AFirst\r555\r", "\x1b[8;64H", nullptr},
      {"last four field", "AFirst\r555\r123\r", "\x1b[10;64H", nullptr},
      {"Correct", first, std::string(kCorrectCell), nullptr},
      {"Correct after N", first + "n", "\x1b[4;54H", nullptr},
      {"a short number's message", "AFirst\r555\r12\r4567\r", std::string(screens::kShortNumber),
       nullptr},
      {"Add Another", first + "y", std::string(kAnotherCell), "First"},
      {"the next entry's Correct", first + "yy" + second, std::string(kCorrectCell), "First"},
      {"search term", "S", "\x1b[5;54H", nullptr},
      {"search term half typed", "Snum", "num", nullptr},
      {"search page prompt", "Snumber\r", screens::page_prompt(true), nullptr},
      {"view page prompt", "V", screens::page_prompt(true), nullptr},
      {"view last prompt", "V ", screens::page_prompt(false), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    Session s(numbered_list(25));
    const std::string before = s.file();
    s.await(kMenuReady);
    s.keys(c.keys);
    s.await(c.ready);
    s.door().hang_up();
    EXPECT_EQ(s.door().wait_exit(), 1);
    const std::string after = s.file();
    ASSERT_EQ(after.substr(0, before.size()), before);
    const std::string added = after.substr(before.size());
    if (c.confirmed) {
      EXPECT_EQ(added.substr(0, 38),
                (std::string(c.confirmed) + std::string(26 - std::strlen(c.confirmed), ' ')) +
                    "555-123-4567");
      EXPECT_EQ(added.size(), 73u);
    } else {
      EXPECT_EQ(added, "");
    }
    expect_whole_lines(after);
  }
}

// A socket named in DOOR32.SYS speaks telnet: a unix socketpair as some
// hosts hand over, and a TCP connection on loopback as a telnet caller has.
TEST(Session, TelnetSocketFromDoor32) {
  for (DoorProcess::Mode mode : {DoorProcess::Mode::socket, DoorProcess::Mode::tcp}) {
    SCOPED_TRACE(mode == DoorProcess::Mode::tcp ? "tcp" : "socketpair");
    Session s(numbered_list(1), mode);
    s.await(kMenuReady);
    // Telnet commands, split or not, are not keys.
    const std::string commands(
        "\xff\xfb\x18"
        "\xff\xfa\x18\x00"
        "xterm\xff\xf0"
        "\xff\xf1",
        16);
    s.keys(commands.substr(0, 7));
    s.keys(commands.substr(7));
    s.keys("A");
    s.await("\x1b[4;54H");
    // The client negotiates in the middle of typing (a window size, an
    // option offer), and IAC IAC split across two reads is one 0xFF, which
    // the name field does not take; none of it may eat a letter.
    s.keys("Tel\xff");
    s.keys(
        std::string_view("\xff"
                         "n\xff\xfb\x1f"
                         "\xff\xfa\x1f\x00\x50\x00",
                         11));
    s.keys(
        "\x18\xff\xf0"
        "e\xff\xfd\x01"
        "t");
    // CR NUL is one Enter.
    s.keys(
        std::string_view("\r\0"
                         "111\r\0"
                         "222\r\0"
                         "3333\r\0",
                         18));
    s.await(kCorrectCell);
    s.keys("y");
    s.await(kAnotherCell);
    s.keys("n");
    s.await(kMenuReady);
    EXPECT_NE(s.file().find("Telnet                    111-222-3333   Added"), std::string::npos);
    // The offered options were refused but for ECHO, which the door does
    // anyway, and the door started no negotiation of its own.
    EXPECT_NE(s.since(0).find("\xff\xfe\x18"), std::string::npos);
    EXPECT_NE(s.since(0).find("\xff\xfe\x1f"), std::string::npos);
    EXPECT_NE(s.since(0).find("\xff\xfb\x01"), std::string::npos);
    EXPECT_EQ(s.since(0).find("\xff\xfd"), std::string::npos);
    EXPECT_EQ(s.since(0).find("\xff\xfc"), std::string::npos);
    s.keys("q");
    EXPECT_EQ(s.door().wait_exit(), 40);
  }
}

TEST(Session, NoDropFileIsACriticalErrorAndTheCallerSeesNothing) {
  test::TempDir dir;
  dir.write("BBS.TXT", numbered_list(1));
  DoorProcess::Options o;
  o.mode = DoorProcess::Mode::socket;
  o.cwd = dir.path();
  DoorProcess door(o);
  EXPECT_EQ(door.wait_exit(), 0);
  EXPECT_EQ(door.output(), "");
}

}  // namespace
}  // namespace vq

namespace vq {
namespace {

// A list whose last line has no line end (an editor left it so): it is an
// entry like any other, shown on its own row by both listings and counted.
TEST(Session, LastLineWithoutLineEndIsListed) {
  std::string list = numbered_list(20);
  list += "Hand Edited Board         555-999-0000";  // no CR LF
  Session s(list);
  s.await(kMenuReady);
  s.keys("v");
  s.await(screens::page_prompt(true));
  EXPECT_NE(s.screen().row_text(2).find("Page 1 of 2"), std::string::npos);
  s.keys(" ");
  s.await(screens::page_prompt(false));
  const test::VtScreen& page2 = s.screen();
  EXPECT_EQ(cells(page2, 4, 1, 41), "   Hand Edited Board         555-999-0000");
  EXPECT_NE(page2.row_text(5).find("Press any key to return"), std::string::npos);
  s.keys("x");
  s.await(kMenuReady);
  s.keys("s");
  s.await("\x1b[5;54H");
  s.keys("hand\r");
  s.await(screens::page_prompt(false));
  EXPECT_EQ(cells(s.screen(), 4, 1, 22), "   Hand Edited Board  ");
  EXPECT_NE(s.screen().row_text(5).find("Press any key to return"), std::string::npos);
  s.keys("x");
  s.await(kMenuReady);
  // An entry added now goes on a line of its own.
  add_entry(s, "New One", "555", "888", "7777");
  s.await(kCorrectCell);
  s.keys("y");
  s.await(kAnotherCell);
  s.keys("n");
  s.await(kMenuReady);
  EXPECT_EQ(s.file().substr(list.size(), 2 + 26), "\r\nNew One                   ");
  s.keys("q");
  EXPECT_EQ(s.door().wait_exit(), 40);
}

// The list file taken away during a run: every operation says so, writes
// nothing, and the run goes on; once it can be written again, it is.
TEST(Session, ListFileTroubleDuringARunIsReportedAndSurvived) {
  Session s(numbered_list(3), DoorProcess::Mode::stdio, {}, stderr_to_file);
  s.await(kMenuReady);
  const auto path = s.dir().path() / "BBS.TXT";
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);  // a folder where the list should be

  add_entry(s, "Nowhere", "555", "111", "2222");
  s.await(screens::kListTrouble);
  // The caller's words; why, and where, is the sysop's.
  EXPECT_EQ(s.screen().row_text(17).substr(0, screens::kListTrouble.size() + 1),
            std::string(screens::kListTrouble) + " ");
  EXPECT_EQ(s.since(0).find("Is a directory"), std::string::npos);
  s.keys("x");
  s.await(kMenuReady);
  EXPECT_EQ(s.screen().row_text(17).find_first_not_of(' '), std::string::npos);

  s.keys("v");
  s.await(screens::page_prompt(false));
  EXPECT_NE(s.screen().text().find(screens::kListTrouble), std::string::npos);
  s.keys("x");
  s.await(kMenuReady);
  s.keys("s");
  s.await(screens::kListTrouble);
  s.keys("x");
  s.await(kMenuReady);
  // Each of the three also went to the sysop's log, with the full path.
  const std::string logged = "velloquard: " + path.string() + ": Is a directory\n";
  EXPECT_EQ(s.dir().read("stderr.txt"), logged + logged + logged);

  // Gone altogether: the next append creates it.
  std::filesystem::remove(path);
  add_entry(s, "Back Again", "555", "111", "2222");
  s.await(kCorrectCell);
  s.keys("y");
  s.await(kAnotherCell);
  s.keys("n");
  s.await(kMenuReady);
  EXPECT_EQ(s.file().substr(0, 38), "Back Again                555-111-2222");
  s.keys("v");
  s.await(screens::page_prompt(false));
  // The page total went on from the start-up count: 3 + 1 lines, one page.
  EXPECT_NE(s.screen().row_text(2).find("Page 1 of 1"), std::string::npos);
  s.keys("q");
  s.await(kMenuReady);
  s.keys("q");
  EXPECT_EQ(s.door().wait_exit(), 40);
}

}  // namespace
}  // namespace vq

namespace vq {
namespace {

constexpr uid_t kOrdinaryUser = 65534;

// The list file made unreadable during a run (by an ordinary user: root
// reads anything): the listings and the add form say so and write
// nothing; once it is readable again the run carries on as before.
TEST(Session, ListFileMadeUnreadableDuringARun) {
  const bool root = ::geteuid() == 0;
  Session s(numbered_list(3), DoorProcess::Mode::stdio, {},
            [root](DoorProcess::Options& o, const test::TempDir& dir) {
              stderr_to_file(o, dir);
              if (!root) return;
              o.user = kOrdinaryUser;
              std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
              for (const auto& e : std::filesystem::directory_iterator(dir.path()))
                std::filesystem::permissions(
                    e.path(),
                    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                        std::filesystem::perms::group_read | std::filesystem::perms::group_write |
                        std::filesystem::perms::others_read | std::filesystem::perms::others_write);
            });
  if (!s.door().wait_for(kMenuReady, 5s)) {
    const int code = s.door().wait_exit();
    if (root && code == 127) GTEST_SKIP() << "the door cannot run as an ordinary user here";
    FAIL() << "no menu; exit " << code;
  }
  s.await(kMenuReady);
  const auto path = s.dir().path() / "BBS.TXT";
  const std::string before = s.file();
  std::filesystem::permissions(path, std::filesystem::perms::none);

  s.keys("v");
  s.await(screens::page_prompt(false));
  EXPECT_NE(s.screen().text().find(screens::kListTrouble), std::string::npos);
  s.keys("x");
  s.await(kMenuReady);
  add_entry(s, "Locked Out", "555", "111", "2222");
  s.await(screens::kListTrouble);
  EXPECT_EQ(s.since(0).find("Permission denied"), std::string::npos);
  EXPECT_NE(s.dir().read("stderr.txt").find("Permission denied"), std::string::npos);
  s.keys("x");
  s.await(kMenuReady);
  s.keys("s");
  s.await(screens::kListTrouble);
  s.keys("x");
  s.await(kMenuReady);

  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::others_read | std::filesystem::perms::others_write);
  EXPECT_EQ(s.file(), before);
  add_entry(s, "Open Again", "555", "111", "2222");
  s.await(kCorrectCell);
  s.keys("y");
  s.await(kAnotherCell);
  s.keys("n");
  s.await(kMenuReady);
  EXPECT_EQ(s.file().substr(before.size(), 38), "Open Again                555-111-2222");
  s.keys("q");
  EXPECT_EQ(s.door().wait_exit(), 40);
}

// A full disk (a file-size limit stands in for it): the entry that does not
// fit is refused with the reason, nothing of it is written, the run goes on
// and the next entry that fits goes in.
TEST(Session, FullDiskDuringARun) {
  const std::string list = numbered_list(3);
  Session s(list, DoorProcess::Mode::stdio, {},
            [&list](DoorProcess::Options& o, const test::TempDir& dir) {
              stderr_to_file(o, dir);
              o.file_size_limit = list.size() + 73 + 40;  // room for one record, not two
            });
  s.await(kMenuReady);
  add_entry(s, "Fits", "555", "111", "2222");
  s.await(kCorrectCell);
  s.keys("y");
  s.await(kAnotherCell);
  s.keys("y");
  s.await("\x1b[4;54H");
  s.keys("Does Not Fit\r555\r333\r4444\r");
  s.await(kCorrectCell);
  s.keys("y");
  s.await(screens::kListTrouble);
  EXPECT_NE(s.dir().read("stderr.txt").find("BBS.TXT: File too large"), std::string::npos);
  const std::string after = s.file();
  EXPECT_EQ(after.substr(0, list.size()), list);
  EXPECT_EQ(after.size(), list.size() + 73);
  EXPECT_EQ(after.substr(list.size(), 4), "Fits");
  expect_whole_lines(after);
  s.keys("x");
  s.await(kMenuReady);
  // The run goes on: the list is still shown, with the entry that went in.
  s.keys("v");
  s.await(screens::page_prompt(false));
  EXPECT_NE(s.screen().text().find("Fits"), std::string::npos);
  s.keys("q");
  s.await(kMenuReady);
  s.keys("q");
  EXPECT_EQ(s.door().wait_exit(), 40);
}

// What a process holds open, from /proc: descriptor, target, and whether it
// is closed on exec (O_CLOEXEC in the fdinfo flags, which are octal).
struct OpenFd {
  int fd;
  std::string target;
  bool cloexec;
};

std::vector<OpenFd> open_fds(pid_t pid) {
  std::vector<OpenFd> out;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir / "fd", ec)) {
    OpenFd f{std::stoi(e.path().filename().string()), "", false};
    f.target = std::filesystem::read_symlink(e.path(), ec).string();
    std::ifstream info(dir / "fdinfo" / e.path().filename());
    std::string key;
    while (info >> key) {
      if (key == "flags:") {
        std::string flags;
        info >> flags;
        f.cloexec = (std::stoul(flags, nullptr, 8) & O_CLOEXEC) != 0;
        break;
      }
    }
    out.push_back(f);
  }
  return out;
}

// While the door waits, only the descriptors the host handed over survive
// an exec; the list file is held open only while a listing needs it.
TEST(Session, DescriptorsTheDoorOpensAreCloseOnExec) {
  for (DoorProcess::Mode mode : {DoorProcess::Mode::stdio, DoorProcess::Mode::socket}) {
    SCOPED_TRACE(mode == DoorProcess::Mode::stdio ? "stdio" : "socket");
    Session s(numbered_list(25), mode);
    const int handed_over = mode == DoorProcess::Mode::socket ? 5 : -1;
    auto check = [&](int list_files_open) {
      const std::vector<OpenFd> fds = open_fds(s.door().pid());
      ASSERT_FALSE(fds.empty());
      int list_files = 0;
      for (const OpenFd& f : fds) {
        SCOPED_TRACE(std::to_string(f.fd) + " -> " + f.target);
        if (f.target.ends_with("/BBS.TXT")) ++list_files;
        EXPECT_FALSE(f.target.ends_with(".sys")) << "the drop file is still open";
        if (f.fd <= 2 || f.fd == handed_over) continue;
        EXPECT_TRUE(f.cloexec);
      }
      EXPECT_EQ(list_files, list_files_open);
    };
    s.await(kMenuReady);
    check(0);
    s.keys("v");
    s.await(screens::page_prompt(true));
    check(1);
    s.keys("q");
    s.await(kMenuReady);
    check(0);
    s.keys("q");
    EXPECT_EQ(s.door().wait_exit(), 40);
  }
}

}  // namespace
}  // namespace vq

namespace vq {
namespace {

// Everything the door sent so far, as a terminal of the given kind shows it.
std::unique_ptr<test::VtScreen> render(const std::string& bytes, test::VtScreen::FormFeed ff,
                                       test::VtScreen::Bytes encoding) {
  auto screen = std::make_unique<test::VtScreen>(24, 80, ff, encoding);
  screen->feed(bytes);
  return screen;
}

// Most callers' terminals today are xterm-type: a form feed only moves the
// cursor down a row. Each screen of a whole session, rendered that way from
// the door's real bytes, must be the screen a BBS terminal shows, with
// every part where it belongs; in CP437 and in UTF-8 alike.
TEST(Session, EveryScreenLandsInPlaceOnAnXtermTerminal) {
  using FF = test::VtScreen::FormFeed;
  for (const bool utf8 : {false, true}) {
    SCOPED_TRACE(utf8 ? "--utf8" : "CP437");
    const auto encoding = utf8 ? test::VtScreen::Bytes::utf8 : test::VtScreen::Bytes::cp437;
    Session s(numbered_list(21), DoorProcess::Mode::stdio,
              utf8 ? std::vector<std::string>{"--utf8"} : std::vector<std::string>{});
    // The door's CP437 texts as they go out on this line.
    auto wire = [&](std::string_view cp437) {
      std::string out;
      if (!utf8) return std::string(cp437);
      kit::append_cp437_as_utf8(cp437, out);
      return out;
    };
    auto check = [&](const char* where, const std::function<void(const test::VtScreen&)>& holds) {
      SCOPED_TRACE(where);
      const auto xterm = render(s.door().output(), FF::line_feed, encoding);
      const auto bbs = render(s.door().output(), FF::clears, encoding);
      EXPECT_EQ(xterm->text(), bbs->text());
      EXPECT_EQ(xterm->fg_map(), bbs->fg_map());
      EXPECT_EQ(xterm->bg_map(), bbs->bg_map());
      EXPECT_EQ(xterm->cursor_row(), bbs->cursor_row());
      EXPECT_EQ(xterm->cursor_col(), bbs->cursor_col());
      holds(*xterm);
    };
    const std::string box_top = "\u258C \u250C\u2500";  // shade, frame corner, line
    auto menu_in_place = [&](const test::VtScreen& v) {
      EXPECT_EQ(cells(v, 1, 1, 4), box_top);
      EXPECT_EQ(cells(v, 2, 13, 24), "VELLOQUARD  Door  v 1.3 ");
      EXPECT_EQ(cells(v, 5, 11, 1), "A");
      EXPECT_EQ(cells(v, 15, 3, 2), "\u2514\u2500");
      EXPECT_EQ(cells(v, 1, 49, 4), box_top);  // the side panel beside it
      EXPECT_EQ(v.row_text(16).find_first_not_of(' '), std::string::npos);
    };

    s.await(kMenuReady);
    check("menu", menu_in_place);

    s.keys("A");
    s.await("\x1b[4;54H");
    s.keys("Xterm Board\r555\r");
    s.await(kPrefixHole);
    check("add form", [&](const test::VtScreen& v) {
      menu_in_place(v);
      EXPECT_NE(v.row_text(2).find("Add to the list"), std::string::npos);
      EXPECT_EQ(cells(v, 4, 54, 11), "Xterm Board");
      EXPECT_EQ(cells(v, 6, 64, 3), "555");
    });
    s.keys("777\r8888\rYN");
    s.await(kMenuReady);

    s.keys("v");
    s.await(wire(screens::page_prompt(true)));
    check("view page 1", [&](const test::VtScreen& v) {
      EXPECT_NE(v.row_text(2).find("Page 1 of 2"), std::string::npos);
      EXPECT_EQ(cells(v, 4, 1, 16), "   BBS Number 01");
      EXPECT_EQ(cells(v, 23, 1, 16), "   BBS Number 20");
      EXPECT_NE(v.row_text(24).find("Press Q to Quit"), std::string::npos);
    });
    s.keys(" ");
    s.await(wire(screens::page_prompt(false)));
    check("view page 2", [&](const test::VtScreen& v) {
      EXPECT_NE(v.row_text(2).find("Page 2 of 2"), std::string::npos);
      EXPECT_EQ(cells(v, 4, 1, 16), "   BBS Number 21");
      EXPECT_EQ(cells(v, 5, 1, 14), "   Xterm Board");
      EXPECT_NE(v.row_text(6).find("Press any key to return"), std::string::npos);
      EXPECT_EQ(v.row_text(7).find_first_not_of(' '), std::string::npos);
    });
    s.keys("x");
    s.await(kMenuReady);
    check("menu after the view", menu_in_place);

    s.keys("s");
    s.await("\x1b[5;54H");
    s.keys("xterm\r");
    s.await(wire(screens::page_prompt(false)));
    check("search page", [&](const test::VtScreen& v) {
      EXPECT_NE(v.row_text(2).find("Page 1 : Hunting for XTERM"), std::string::npos);
      EXPECT_EQ(cells(v, 4, 1, 14), "   Xterm Board");
      EXPECT_EQ(v.row_text(6).find_first_not_of(' '), std::string::npos);
    });
    s.keys("x");
    s.await(kMenuReady);

    s.keys("q");
    EXPECT_EQ(s.door().wait_exit(), 40);
    check("closing", [&](const test::VtScreen& v) {
      menu_in_place(v);
      EXPECT_EQ(cells(v, 22, 1, 18), "...Closing Shop...");
    });
  }
}

}  // namespace
}  // namespace vq
