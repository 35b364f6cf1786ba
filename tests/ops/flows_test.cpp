// The add form and the two listings on a kit session in memory: the caller's
// line keeps what the flows send, the test types every key beforehand, time
// is fake, and the list is a store in memory that can be told to fail. No
// process, no file.
#include "ops/flows.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/od.hpp"
#include "list/record.hpp"
#include "list/store.hpp"
#include "ops/run_state.hpp"
#include "screens/screens.hpp"
#include "tests/support/fake_io.hpp"
#include "tests/support/vt_screen.hpp"

namespace vq::ops {
namespace {

using list::Record;

// The list as bytes; each operation can be made to fail with a reason.
class MemoryStore final : public list::ListStore {
 public:
  std::string bytes;
  std::optional<list::Error> read_fails;
  std::optional<list::Error> check_fails;
  std::optional<list::Error> append_fails;
  std::function<void()> before_append;  // another node at work meanwhile
  int reads = 0;

  std::unique_ptr<list::ListStream> read(list::Error& error) override {
    ++reads;
    if (read_fails) {
      error = *read_fails;
      return nullptr;
    }
    return list::list_read_bytes(bytes);
  }
  list::PhoneCheck has_phone(std::string_view key, list::Error& error) override {
    if (check_fails) {
      error = *check_fails;
      return list::PhoneCheck::failed;
    }
    return bytes.find(key) != std::string::npos ? list::PhoneCheck::found
                                                : list::PhoneCheck::not_found;
  }
  list::AppendResult append(const Record& record, list::Error& error) override {
    if (before_append) before_append();
    if (append_fails) {
      error = *append_fails;
      return list::AppendResult::failed;
    }
    if (bytes.find(record.key()) != std::string::npos) return list::AppendResult::duplicate;
    bytes += record.line();
    return list::AppendResult::added;
  }
};

constexpr const char* kStamp = "Sat Mar 05 14:03:09 1994";

Record record(const std::string& name, const std::string& area, const std::string& prefix,
              const std::string& last) {
  return {name, area, prefix, last, kStamp};
}

// n records "BBS Number NN"; record `featured` (when in range) holds the
// featured number.
std::string numbered_list(int n, int featured = 0) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    const std::string num = (i < 10 ? "0" : "") + std::to_string(i);
    Record r =
        record("BBS Number " + num, "555", std::to_string(200 + i), std::to_string(3000 + i));
    std::string line = r.line();
    if (i == featured) line.replace(26, 12, std::string(screens::featured_phone));
    out += line;
  }
  return out;
}

// A session at the menu, as the door has it when a flow starts.
class FlowSession {
 public:
  explicit FlowSession(long seconds_left = kit::kMaxSeconds) {
    auto line = std::make_unique<kit::fake::Line>(script_, true, std::nullopt);
    line_ = line.get();
    auto world = std::make_unique<kit::fake::World>(clock_, script_, std::move(line), nullptr);
    kit::SessionSetup setup;
    setup.user_name = "Test Caller";
    setup.seconds_left = seconds_left;
    kit_ = std::make_unique<kit::Kit>(std::move(setup), std::move(world));
    auto store = std::make_unique<MemoryStore>();
    store_ = store.get();
    st_.store = std::move(store);
    std::tm t{};
    t.tm_year = 94;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_wday = 6;
    t.tm_hour = 14;
    t.tm_min = 3;
    t.tm_sec = 9;
    st_.ptr = t;
  }

  void list(std::string bytes, long long pagers = 1, long long entry_count = 0) {
    store_->bytes = std::move(bytes);
    st_.pages.pagers = pagers;
    st_.pages.entry_count = entry_count;
  }
  void type(std::string_view keys) { line_->type(keys); }

  // Runs a flow with the keys typed so far; it must end by itself, before
  // they run out, and leave none unread.
  void run(void (*flow)(kit::Kit&, RunState&)) {
    testing::internal::CaptureStderr();
    try {
      flow(*kit_, st_);
      kit_->flush();
    } catch (const kit::KitEnd& e) {
      ADD_FAILURE() << "the session ended (" << e.code << "): the flow wanted more keys";
    }
    log_ = testing::internal::GetCapturedStderr();
    sent_ += line_->unread();
    EXPECT_EQ(kit_->od_get_key(false), -1) << "a key was left for the menu";
  }

  // The screen as it stood when `needle` had been sent for the `nth` time
  // (1-based), or at the end without a needle.
  std::unique_ptr<test::VtScreen> screen(std::string_view needle = {}, int nth = 1) const {
    std::size_t end = sent_.size();
    if (!needle.empty()) {
      std::size_t at = 0;
      for (int i = 0; i < nth; ++i) {
        end = sent_.find(needle, at);
        if (end == std::string::npos) {
          ADD_FAILURE() << "sent only " << i
                        << " times: " << testing::PrintToString(std::string(needle));
          return std::make_unique<test::VtScreen>();
        }
        at = end + needle.size();
      }
      end = at;
    }
    auto s = std::make_unique<test::VtScreen>();
    s->feed(std::string_view(sent_).substr(0, end));
    return s;
  }
  // How long the line stayed quiet after the write that held `needle`: how
  // long what it showed stayed on screen before anything else came.
  kit::Millis held(std::string_view needle) const {
    const std::vector<kit::fake::Write>& writes = line_->writes();
    for (std::size_t i = 0; i < writes.size(); ++i) {
      if (writes[i].bytes.find(needle) == std::string::npos) continue;
      if (i + 1 == writes.size()) break;
      return writes[i + 1].at - writes[i].at;
    }
    ADD_FAILURE() << "nothing written after " << testing::PrintToString(std::string(needle));
    return -1;
  }
  std::size_t count(std::string_view needle) const {
    std::size_t n = 0;
    for (std::size_t at = sent_.find(needle); at != std::string::npos;
         at = sent_.find(needle, at + needle.size()))
      ++n;
    return n;
  }

  kit::FakeClock clock_;
  kit::fake::Script script_{clock_};
  kit::fake::Line* line_ = nullptr;
  std::unique_ptr<kit::Kit> kit_;
  MemoryStore* store_ = nullptr;
  RunState st_;
  std::string sent_;
  std::string log_;
};

class Flows : public FlowSession, public testing::Test {};

std::string cells(const test::VtScreen& screen, int row, int col, int n) {
  std::string out;
  for (int c = col; c < col + n; ++c) out += screen.cell(row, c).ch;
  return out;
}

// ---------------------------------------------------------------------------
// The add form.

TEST_F(Flows, AddStoresTheRecordAndCountsIt) {
  const std::string old = record("Old Board", "555", "123", "4567").line();
  list(old, 1, 1);
  type("My @BBS`\r555\r777\r8888\rYN");
  run(add_form);
  EXPECT_EQ(store_->bytes, old + record("My @BBS`", "555", "777", "8888").line());
  EXPECT_EQ(st_.pages.pagers, 1);
  EXPECT_EQ(st_.pages.entry_count, 2);

  // The panel, then the name echoed over the hole once checked.
  const auto at_correct = screen("\x1b[12;67H", 1);
  EXPECT_NE(at_correct->row_text(2).find("Add to the list"), std::string::npos);
  EXPECT_EQ(cells(*at_correct, 4, 53, 19), " My @BBS`          ");
  EXPECT_EQ(cells(*at_correct, 6, 64, 3), "555");
  EXPECT_EQ(cells(*at_correct, 8, 64, 3), "777");
  EXPECT_EQ(cells(*at_correct, 10, 64, 4), "8888");
  EXPECT_EQ(count(screens::kChecking), 1u);
  EXPECT_EQ(log_, "");
}

TEST_F(Flows, AddTakesOnlyWhatEachHoleAllows) {
  list("");
  // Letters in the number holes are dropped; a name stops at 16
  // characters; Backspace edits.
  type("Seventeen Letters!\r5a5x5\r7\b123\r0000\rYN");
  run(add_form);
  EXPECT_EQ(store_->bytes, record("Seventeen Letter", "555", "123", "0000").line());
}

TEST_F(Flows, AddRefusesAListedNumber) {
  struct Case {
    const char* what;
    std::string list;
    std::string keys;  // name, area, prefix, last four, then what comes after the refusal
    bool key_ends_it;
  };
  const std::string old = record("Old Board", "555", "123", "4567").line();
  const Case cases[] = {
      {"the same number", old, "Again\r555\r123\r4567\r", false},
      {"a hand-written line holding the number", "Ring 1-555-123-4567 after ten\r\n",
       "Short\r555\r123\r4567\r", false},
      {"a key ends the message early, and is taken", old, "Again\r555\r123\r4567\rV", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FlowSession f;
    f.list(c.list, 1, 1);
    f.type(c.keys);
    const kit::Millis started = f.script_.elapsed();
    f.run(add_form);
    EXPECT_EQ(f.store_->bytes, c.list);
    EXPECT_EQ(f.st_.pages.entry_count, 1);
    EXPECT_EQ(f.count(screens::kDuplicate), 1u);
    EXPECT_EQ(cells(*f.screen(), 4, 53, 19), "Already on listing!");
    // The message stays two seconds, unless a key ends it.
    if (c.key_ends_it) {
      EXPECT_LT(f.script_.elapsed() - started, 100);
    } else {
      EXPECT_GE(f.script_.elapsed() - started, 2000);
    }
  }
}

// An empty name (or one of spaces only) is the way out: nothing is checked
// or stored, and the form is left without asking for the number.
TEST_F(Flows, AddIsLeftOnAnEmptyName) {
  struct Case {
    const char* what;
    std::string keys;
    std::size_t checks;  // duplicate checks on the way
  };
  const Case cases[] = {
      {"Enter at once", "\r", 0},
      {"spaces only", "   \r", 0},
      {"typed, then taken back", "Oops\b\b\b\b\r", 0},
      {"N at Correct, then the name left empty", "Mine\r555\r777\r8888\rN\r", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FlowSession f;
    const std::string old = record("Old Board", "555", "123", "4567").line();
    f.list(old, 1, 1);
    f.type(c.keys);
    f.run(add_form);
    EXPECT_EQ(f.store_->bytes, old);
    EXPECT_EQ(f.st_.pages.entry_count, 1);
    EXPECT_EQ(f.count(screens::kChecking), c.checks);
  }
}

// A number with a part left short is refused before the list is looked at,
// over the name hole for two seconds (a key ends it, and is only that); then
// the form is empty and typed again.
TEST_F(Flows, AddRefusesAShortNumber) {
  struct Case {
    const char* what;
    std::string number;  // area, prefix, last four
    bool key_ends_it;
  };
  const Case cases[] = {
      {"short area code", "55\r123\r4567\r", false},
      {"short prefix", "555\r12\r4567\r", false},
      {"short last four", "555\r123\r456\r", false},
      {"no number at all", "\r\r\r", false},
      {"a key ends the message early", "555\r123\r456\r", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FlowSession f;
    f.list("", 1, 0);
    f.type("Board\r" + c.number);
    if (c.key_ends_it) f.type("x");
    // Typed again after the message, whole this time.
    f.script_.at(5000, [&f] { f.type("Board\r555\r123\r4567\rYN"); });
    f.run(add_form);
    EXPECT_EQ(f.store_->bytes, record("Board", "555", "123", "4567").line());
    EXPECT_EQ(f.count(screens::kShortNumber), 1u);
    EXPECT_EQ(f.count(screens::kChecking), 1u) << "the short number was not looked for";
    const auto refused = f.screen(screens::kShortNumber);
    EXPECT_EQ(cells(*refused, 4, 53, 19), "Need all 10 digits!");
    if (c.key_ends_it) {
      EXPECT_LT(f.held(screens::kShortNumber), 100);
    } else {
      EXPECT_GE(f.held(screens::kShortNumber), 2000);
      EXPECT_LT(f.held(screens::kShortNumber), 3000);
    }
    // The second pass starts on an empty form.
    const auto retyping = f.screen("\x1b[4;54H", 2);
    EXPECT_EQ(cells(*retyping, 4, 53, 19), std::string(19, ' '));
    EXPECT_EQ(cells(*retyping, 6, 64, 4), "    ");
    EXPECT_EQ(cells(*retyping, 8, 64, 4), "    ");
    EXPECT_EQ(cells(*retyping, 10, 64, 5), "     ");
  }
}

// The first pass types into the panel's own empty holes: after the panel
// comes the typing colour and the cursor in the name hole, nothing else.
TEST_F(Flows, AddFirstPassSendsOnlyTheColourAndTheCursor) {
  list("");
  type("Mine\r555\r777\r8888\rYN");
  run(add_form);
  const screens::Drawing panel = screens::side_panel(screens::PanelKind::add);
  const std::size_t panel_end = sent_.find(panel.back().bytes);
  ASSERT_NE(panel_end, std::string::npos);
  const std::string first = "\x1b[0;1;34m\x1b[4;54HM";
  EXPECT_EQ(sent_.substr(panel_end + panel.back().bytes.size(), first.size()), first);
  // And each number hole is only reached by the cursor.
  for (const char* hole : {"\x1b[6;64H555", "\x1b[8;64H777", "\x1b[10;64H8888"})
    EXPECT_NE(sent_.find(hole), std::string::npos) << hole;
}

TEST_F(Flows, NAtCorrectEmptiesTheFormAndRetypes) {
  list("");
  type("A Longer Name\r555\r123\r4567\rnShort\r666\r777\r8888\rYN");
  run(add_form);
  EXPECT_EQ(store_->bytes, record("Short", "666", "777", "8888").line());
  // Before the name is typed again, every hole is empty at once.
  const auto retyping = screen("\x1b[4;54H", 2);
  EXPECT_EQ(cells(*retyping, 4, 53, 19), std::string(19, ' '));
  EXPECT_EQ(cells(*retyping, 6, 64, 4), "    ");
  EXPECT_EQ(cells(*retyping, 8, 64, 4), "    ");
  EXPECT_EQ(cells(*retyping, 10, 64, 5), "     ");
  // At the second Correct, nothing of the first answers is left on screen.
  const auto again = screen("\x1b[12;67H", 2);
  EXPECT_EQ(cells(*again, 4, 53, 19), " Short             ");
  EXPECT_EQ(cells(*again, 6, 64, 4), "666 ");
  EXPECT_EQ(cells(*again, 8, 64, 4), "777 ");
  EXPECT_EQ(cells(*again, 10, 64, 5), "8888 ");
  EXPECT_EQ(count(screens::kChecking), 2u);
}

TEST_F(Flows, AddAnotherRedrawsThePanelAndAddsASecondRecord) {
  list("", 1, 0);
  // Keys other than Y and N at the two questions are not answers.
  type("First\r555\r111\r1111\rxY?yAnd Second\r555\r222\r2222\rYn");
  run(add_form);
  EXPECT_EQ(store_->bytes, record("First", "555", "111", "1111").line() +
                               record("And Second", "555", "222", "2222").line());
  EXPECT_EQ(st_.pages.entry_count, 2);
  EXPECT_EQ(count(screens::side_panel_row(screens::PanelKind::add, 2)), 2u);
  const auto second = screen("\x1b[4;54H", 2);
  EXPECT_EQ(cells(*second, 4, 53, 19), std::string(19, ' ')) << "the first name is gone";
}

TEST_F(Flows, AddCountsIntoANewPageAfterTwentyOnTheLast) {
  list(numbered_list(20), 1, 20);
  type("New\r555\r999\r9999\rYN");
  run(add_form);
  EXPECT_EQ(st_.pages.pagers, 2);
  EXPECT_EQ(st_.pages.entry_count, 1);
}

TEST_F(Flows, ANumberAddedElsewhereWhileConfirmingIsRefused) {
  list("");
  const std::string theirs = record("Theirs", "555", "777", "8888").line();
  store_->before_append = [this, theirs] { store_->bytes += theirs; };
  type("Mine\r555\r777\r8888\rY");
  run(add_form);
  EXPECT_EQ(store_->bytes, theirs);
  EXPECT_EQ(count(screens::kDuplicate), 1u);
  EXPECT_EQ(st_.pages.entry_count, 0);
}

// ---------------------------------------------------------------------------
// List trouble: the caller is told below the menu, the sysop in the log, and
// nothing is written.

TEST_F(Flows, ListTroubleIsShownAndLogged) {
  enum class Held { three_seconds, until_the_key };
  struct Case {
    const char* what;
    void (*flow)(kit::Kit&, RunState&);
    std::string keys;
    std::optional<list::Error> MemoryStore::*fails;
    int row;       // where the caller's line is
    bool cleared;  // by the flow when it goes on; else the menu's full redraw clears it
    Held held;
  };
  const Case cases[] = {
      {"check fails", add_form, "X\r111\r222\r3333\r", &MemoryStore::check_fails, 17, true,
       Held::three_seconds},
      {"append fails, a key ends the wait", add_form, "X\r111\r222\r3333\rY ",
       &MemoryStore::append_fails, 17, true, Held::until_the_key},
      {"search cannot read", search_list, "", &MemoryStore::read_fails, 17, false,
       Held::three_seconds},
      {"search cannot read, a key ends the wait", search_list, " ", &MemoryStore::read_fails, 17,
       false, Held::until_the_key},
      {"view cannot read: the page's own prompt waits", view_list, " ", &MemoryStore::read_fails, 4,
       false, Held::until_the_key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FlowSession f;
    const std::string old = record("Old Board", "555", "123", "4567").line();
    f.list(old, 1, 1);
    f.store_->*c.fails = list::Error{"BBS.TXT", EIO};
    f.type(c.keys);
    const kit::Millis started = f.script_.elapsed();
    f.run(c.flow);
    EXPECT_EQ(f.store_->bytes, old);
    // The caller's words, on one line; the reason is the sysop's alone.
    const std::string sent = f.sent_;
    const auto shown = std::make_unique<test::VtScreen>();
    shown->feed(c.cleared ? sent.substr(0, sent.rfind("\x1b[17;1H")) : sent);
    EXPECT_EQ(shown->row_text(c.row), std::string(screens::kListTrouble) +
                                          std::string(80 - screens::kListTrouble.size(), ' '));
    EXPECT_EQ(sent.find("Input/output"), std::string::npos);
    if (c.cleared) {
      EXPECT_EQ(f.screen()->row_text(17), std::string(80, ' ')) << "cleared when going on";
    }
    if (c.held == Held::three_seconds) {
      EXPECT_GE(f.script_.elapsed() - started, 3000);
      EXPECT_LT(f.script_.elapsed() - started, 3100);
    } else {
      EXPECT_LT(f.script_.elapsed() - started, 100);
    }
    EXPECT_NE(f.log_.find("BBS.TXT: Input/output error\n"), std::string::npos) << f.log_;
    EXPECT_EQ(f.log_.rfind("velloquard: /", 0), 0u) << f.log_;
  }
}

// The sysop's line names the file the Error names, by its full path: the
// note beside the list as well as the list, and a path that is full already
// as it is. The reason is the Error's own words or errno's.
TEST(SysopLines, NameTheErrorsFileByItsFullPathAndItsReason) {
  const std::string here = std::filesystem::current_path().string();
  struct Case {
    list::Error error;
    std::string line;
  };
  const Case cases[] = {
      {{"BBS.TXT", EIO}, here + "/BBS.TXT: Input/output error"},
      {{"BBS.TXT.pending", 0, "a folder, not a note of the door's"},
       here + "/BBS.TXT.pending: a folder, not a note of the door's"},
      {{"/srv/bbs/BBS.TXT", ENOSPC, "Ctrl-Z at byte 3 hides the 9 bytes after it"},
       "/srv/bbs/BBS.TXT: Ctrl-Z at byte 3 hides the 9 bytes after it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    RunState st;
    st.hold_sysop_lines = true;
    tell_sysop_list_trouble(st, c.error);
    ASSERT_EQ(st.held_sysop_lines.size(), 1u);
    EXPECT_EQ(st.held_sysop_lines[0], "velloquard: " + c.line + "\n");
  }
}

// The waits that hold a message for reading are the kit's: the caller's
// time running out, or a hang-up, ends them at once.
TEST(FlowEndings, TimeUpAndHangUpEndTheHeldMessages) {
  struct Case {
    const char* what;
    std::string keys;
    bool list_fails;
    bool hang_up;  // else the time runs out
    int code;
  };
  const Case cases[] = {
      {"time up while the list trouble shows", "X\r111\r222\r3333\r", true, false,
       kit::kExitTimeUp},
      {"hang-up while the list trouble shows", "X\r111\r222\r3333\r", true, true,
       kit::kExitCarrierLost},
      {"time up while the short number shows", "X\r111\r22\r3333\r", false, false,
       kit::kExitTimeUp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FlowSession f(c.hang_up ? kit::kMaxSeconds : 1);
    f.list("", 1, 0);
    if (c.list_fails) f.store_->check_fails = list::Error{"BBS.TXT", EIO};
    f.type(c.keys);
    if (c.hang_up) f.script_.at(500, [&f] { f.line_->end_input(); });
    int code = -1;
    testing::internal::CaptureStderr();
    try {
      add_form(*f.kit_, f.st_);
    } catch (const kit::KitEnd& e) {
      code = e.code;
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, c.code);
    EXPECT_LE(f.script_.elapsed(), 1000) << "the message outlived the session";
  }
}

// ---------------------------------------------------------------------------
// The view.

TEST_F(Flows, ViewShowsTwentyLinesAPageWithTheFeaturedOneInRed) {
  list(numbered_list(45, 5), 3, 5);
  type("  x");
  run(view_list);
  EXPECT_EQ(st_.cur_page, 3);
  EXPECT_EQ(st_.list, nullptr);

  const std::string more = screens::page_prompt(true);
  const std::string last = screens::page_prompt(false);
  EXPECT_EQ(count(more), 2u);
  EXPECT_EQ(count(last), 1u);
  struct Page {
    std::string prompt;
    int nth;
    const char* page_text;
    int first;
    int lines;
    const char* prompt_text;
  };
  const Page pages[] = {{more, 1, "Page 1 of 3", 1, 20, "Press Q to Quit"},
                        {more, 2, "Page 2 of 3", 21, 20, "Press Q to Quit"},
                        {last, 1, "Page 3 of 3", 41, 5, "Press any key to return"}};
  for (const Page& p : pages) {
    SCOPED_TRACE(p.page_text);
    const auto s = screen(p.prompt, p.nth);
    EXPECT_NE(s->row_text(2).find(p.page_text), std::string::npos) << s->row_text(2);
    for (int i = 0; i < p.lines; ++i) {
      const int n = p.first + i;
      const std::string num = (n < 10 ? "0" : "") + std::to_string(n);
      if (n == 5) {
        const std::string featured = "   Velloquard Home BBS       555-010-1994";
        EXPECT_EQ(cells(*s, 4 + i, 1, static_cast<int>(featured.size())), featured);
        EXPECT_EQ(s->cell(4 + i, 4).fg, 1);
      } else {
        EXPECT_EQ(cells(*s, 4 + i, 1, 16), "   BBS Number " + num) << "row " << 4 + i;
        EXPECT_TRUE(s->cell(4 + i, 4).bold);
      }
    }
    const int prompt_row = 4 + p.lines;
    EXPECT_NE(s->row_text(prompt_row).find(p.prompt_text), std::string::npos)
        << s->row_text(prompt_row);
  }
}

TEST_F(Flows, ViewEndsOnTheLastFullPageAndOnQ) {
  struct Case {
    const char* what;
    int lines;
    std::string keys;
    int more_prompts;
    int last_prompts;
    long long pages;
  };
  const Case cases[] = {
      {"exactly 20 lines: one page, no empty one", 20, "x", 0, 1, 1},
      {"21 lines: the 21st alone on page 2", 21, " x", 1, 1, 2},
      {"Q at the first prompt", 45, "Q", 1, 0, 1},
      {"q too", 45, " q", 2, 0, 2},
      {"an empty list", 0, "x", 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FlowSession f;
    f.list(numbered_list(c.lines));
    f.type(c.keys);
    f.run(view_list);
    EXPECT_EQ(f.count(screens::page_prompt(true)), static_cast<std::size_t>(c.more_prompts));
    EXPECT_EQ(f.count(screens::page_prompt(false)), static_cast<std::size_t>(c.last_prompts));
    EXPECT_EQ(f.st_.cur_page, c.pages);
  }
}

TEST_F(Flows, ViewEndsALastLineWithoutItsLineEnd) {
  list("First line\r\nNo line end");
  type("x");
  run(view_list);
  const auto s = screen();
  EXPECT_EQ(cells(*s, 4, 1, 13), "   First line");
  EXPECT_EQ(cells(*s, 5, 1, 14), "   No line end");
  EXPECT_NE(s->row_text(6).find("Press any key to return"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The search.

TEST_F(Flows, SearchIgnoresCaseAndShowsLinesAsWritten) {
  list(
      "Alpha BBS                 555-111-1111\r\n"
      "Beta BBS                  555-222-2222\r\n"
      "the ALPHABET board        555-333-3333\r\n"
      "aLpHa Centauri            555-444-4444\r\n");
  type("alpha\rx");
  run(search_list);
  const auto s = screen();
  EXPECT_NE(s->row_text(2).find("Page 1 : Hunting for ALPHA"), std::string::npos) << s->row_text(2);
  EXPECT_EQ(cells(*s, 4, 1, 12), "   Alpha BBS");
  EXPECT_EQ(cells(*s, 5, 1, 21), "   the ALPHABET board");
  EXPECT_EQ(cells(*s, 6, 1, 17), "   aLpHa Centauri");
  EXPECT_NE(s->row_text(7).find("Press any key to return"), std::string::npos);
  EXPECT_EQ(st_.bbs_name, "ALPHA");
}

// A NUL byte in a line ends what the listings show of it and what the
// search and the featured test look at: what follows it has never reached
// a caller, even the featured number or the term.
TEST(FlowPieces, ANulEndsWhatIsShownAndSearchedOfALine) {
  const std::string hidden =
      std::string("Hidden") + '\0' + " alpha " + std::string(screens::featured_phone) + "\r\n";
  const std::string plain = "Alpha BBS                 555-111-1111\r\n";
  struct Case {
    const char* what;
    void (*flow)(kit::Kit&, RunState&);
    std::string keys;
    bool shown;  // the line before its NUL
  };
  const Case cases[] = {
      {"view", view_list, "x", true},
      {"search", search_list, "alpha\rx", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FlowSession f;
    f.list(hidden + plain, 1, 2);
    f.type(c.keys);
    f.run(c.flow);
    EXPECT_EQ(f.sent_.find("   Hidden\r") != std::string::npos, c.shown);
    EXPECT_EQ(f.sent_.find(" alpha "), std::string::npos) << "sent what follows the NUL";
    EXPECT_NE(f.sent_.find("   Alpha BBS                 555-111-1111\n"), std::string::npos);
    EXPECT_EQ(f.sent_.find(screens::featured_line(f.st_.featured)), std::string::npos)
        << "the featured number after the NUL counted";
  }
}

TEST_F(Flows, SearchPagesByTwentyMatches) {
  // Every "BBS Number" line matches "number"; none of the others does.
  struct Case {
    const char* what;
    int matches;
    std::string keys;
    int more_prompts;
    int last_prompts;
    long long pages;
    int rows_on_last;  // rows of matches on the last page shown
  };
  const Case cases[] = {
      {"no match", 0, "x", 0, 1, 1, 0},
      {"19 matches", 19, "x", 0, 1, 1, 19},
      {"exactly 20 matches end on an empty page", 20, " x", 1, 1, 2, 0},
      {"21 matches", 21, " x", 1, 1, 2, 1},
      {"Q after the first page", 45, "Q", 1, 0, 1, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FlowSession f;
    std::string bytes;
    const std::string numbered = numbered_list(c.matches);
    for (std::size_t at = 0, i = 0; at < numbered.size(); ++i) {
      const std::size_t end = numbered.find('\n', at) + 1;
      bytes += "Some Other Board          555-999-9999   Added " + std::string(kStamp) + "\r\n";
      bytes += numbered.substr(at, end - at);
      at = end;
    }
    f.list(bytes);
    f.type("number\r" + c.keys);
    f.run(search_list);
    EXPECT_EQ(f.count(screens::page_prompt(true)), static_cast<std::size_t>(c.more_prompts));
    EXPECT_EQ(f.count(screens::page_prompt(false)), static_cast<std::size_t>(c.last_prompts));
    EXPECT_EQ(f.st_.cur_page, c.pages);
    const auto s = f.screen();
    for (int row = 4; row < 4 + c.rows_on_last; ++row)
      EXPECT_EQ(cells(*s, row, 1, 13), "   BBS Number") << "row " << row;
    EXPECT_EQ(cells(*s, 4 + c.rows_on_last, 1, 13).find("BBS Number"), std::string::npos);
  }
}

TEST_F(Flows, SearchTermHoleTakesFifteenPrintableCharacters) {
  list("A board with a very long name in it\r\n");
  // A control character is not part of a term.
  type("VERY\x01 LONG NAME IN IT\rx");
  run(search_list);
  EXPECT_EQ(st_.bbs_name, "VERY LONG NAME ");
  EXPECT_NE(screen()->row_text(2).find("Hunting for VERY LONG NAME"), std::string::npos);
  EXPECT_EQ(cells(*screen(), 4, 1, 15), "   A board with");
}

}  // namespace
}  // namespace vq::ops
