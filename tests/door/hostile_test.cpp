// The door against what a careless sysop or a hostile host can hand it: text
// after a Ctrl-Z, a lock held by another program, signals and hang-ups while
// it waits or scans, closed standard descriptors, FIFOs and devices in place
// of its files. Real door processes; every case must end promptly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "screens/screens.hpp"
#include "tests/support/door_process.hpp"
#include "tests/support/labels.hpp"
#include "tests/support/proc_wait.hpp"

namespace vq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DoorProcess;
using test::TempDir;

const std::string kZ = "\x1a";
constexpr std::string_view kTrouble = screens::kListTrouble;
// The add form's fields for My BBS, 555-123-4567, up to the Correct cell.
const std::string kFields = "AMy BBS\r555\r123\r4567\r";
constexpr std::string_view kCorrectCell = "\x1b[12;67H";
constexpr std::string_view kAnotherCell = "\x1b[14;67H";

struct Door {
  TempDir dir;
  std::unique_ptr<DoorProcess> door;

  // Starts the door on a socketpair in `dir`, standard error to a file.
  void start(std::vector<std::string> args = {}) {
    if (!fs::exists(dir.path() / "DOOR32.SYS"))
      dir.write("DOOR32.SYS", test::door32_sys(0, -1, "Frostbyte", 45));
    DoorProcess::Options o;
    o.cwd = dir.path();
    o.args = std::move(args);
    o.stderr_file = dir.path() / "stderr.txt";
    door = std::make_unique<DoorProcess>(o);
  }
  std::string err() const { return dir.read("stderr.txt"); }
  // The list's full path as the door names it.
  std::string list_path() const { return (fs::canonical(dir.path()) / "BBS.TXT").string(); }
  // Fills in the add form and waits in the Correct cell.
  void fill_form() {
    ASSERT_TRUE(door->wait_for("\x1b[13;23H")) << "no menu";
    door->send(kFields);
    ASSERT_TRUE(door->wait_for(kCorrectCell)) << "never asked to confirm";
  }
};

// The readable text ends at a Ctrl-Z with text after it: the add is refused
// with the list-trouble message (no confirmation nobody could see), and the
// sysop is told what and where.
TEST(Hostile, TextAfterACtrlZRefusesTheAdd) {
  Door d;
  const std::string list = "Old BBS   555-000-0000\r\n" + kZ + "Hand 1\r\n";
  d.dir.write("BBS.TXT", list);
  d.start();
  d.fill_form();
  d.door->send("Y");
  ASSERT_TRUE(d.door->wait_for(kTrouble));
  EXPECT_EQ(d.door->output().find(kAnotherCell), std::string::npos) << "confirmed all the same";
  d.door->send(" Q");
  EXPECT_EQ(d.door->wait_exit(), 40);
  EXPECT_EQ(d.dir.read("BBS.TXT"), list);
  const std::string err = d.err();
  EXPECT_EQ(err.rfind("velloquard: " + d.list_path() + ": Ctrl-Z at byte 24 ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// Another program holds the list's lock (as `flock BBS.TXT cmd` does) while
// the caller confirms: a signal or a hang-up during the wait ends the door
// at once, and nothing is written.
TEST(Hostile, EndingsWhileWaitingForTheLockWriteNothing) {
  struct Case {
    const char* name;
    std::function<void(DoorProcess&)> act;
  };
  const std::vector<Case> cases = {
      {"SIGHUP", [](DoorProcess& p) { ::kill(p.pid(), SIGHUP); }},
      {"SIGTERM", [](DoorProcess& p) { ::kill(p.pid(), SIGTERM); }},
      {"the caller hangs up", [](DoorProcess& p) { p.hang_up(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Door d;
    const std::string list = "Old BBS   555-000-0000\r\n";
    const fs::path file = d.dir.write("BBS.TXT", list);
    d.start();
    d.fill_form();
    const int holder = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    d.door->send("Y");
    // The door opens the list to write only to take its lock, which it then
    // tries in short steps while it watches the caller and its signals (so
    // /proc/locks never shows it blocked): it is waiting for the lock now.
    ASSERT_TRUE(test::wait_for_open_to_write(d.door->pid(), file)) << "never tried the lock";
    c.act(*d.door);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(d.door->wait_exit(3000ms), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(d.dir.read("BBS.TXT"), list) << "written without the lock";
    ::close(holder);
  }
}

// A tool writes a new list and renames it over BBS.TXT while it holds the
// lock: the door that was waiting appends to the new list, not the old one.
TEST(Hostile, ListReplacedUnderTheLockKeepsTheEntry) {
  Door d;
  const fs::path file = d.dir.write("BBS.TXT", "Old BBS   555-000-0000\r\n");
  d.start();
  d.fill_form();
  const int holder = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  d.door->send("Y");
  ASSERT_TRUE(test::wait_for_open_to_write(d.door->pid(), file)) << "never tried the lock";
  const std::string fresh = "New BBS   555-999-0000\r\nOld BBS   555-000-0000\r\n";
  d.dir.write("BBS.NEW", fresh);
  fs::rename(d.dir.path() / "BBS.NEW", file);
  ::close(holder);
  ASSERT_TRUE(d.door->wait_for(kAnotherCell)) << d.err();
  d.door->send("NQ");
  EXPECT_EQ(d.door->wait_exit(), 40);
  const std::string now = d.dir.read("BBS.TXT");
  EXPECT_EQ(now.rfind(fresh + "My BBS" + std::string(20, ' ') + "555-123-4567   Added ", 0), 0u)
      << now;
  EXPECT_EQ(now.size(), fresh.size() + 73);
}

// Closed descriptors 0-2 stand for /dev/null: with no caller there, the door
// ends at once as on a hang-up (it does not take its own pipe for a caller).
TEST(Hostile, ClosedStandardDescriptorsEndTheDoorAtOnce) {
  struct Case {
    const char* redirections;  // as a host's shell line would say it
    std::vector<int> null_fds;
    std::vector<int> closed_fds;
  };
  const Case cases[] = {
      {"<&- >&-", {}, {0, 1}},
      {"<&-", {}, {0}},
      {"<&- >&- 2>&-", {}, {0, 1, 2}},
      {"0</dev/null >&- 2>&-", {0}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirections);
    TempDir dir;
    dir.write("DOOR32.SYS", test::door32_sys(0, -1, "Frostbyte", 45));
    dir.write("BBS.TXT", "Old BBS   555-000-0000\r\n");
    DoorProcess::Options o;
    o.cwd = dir.path();
    o.args = {"-d", "DOOR32.SYS"};
    o.charset = "";
    o.null_fds = c.null_fds;
    o.closed_fds = c.closed_fds;
    DoorProcess door(o);
    EXPECT_EQ(door.wait_exit(5000ms), 1);
    EXPECT_EQ(dir.read("BBS.TXT"), "Old BBS   555-000-0000\r\n");
  }
}

// A list that is no regular file at start-up: the missing-list text, at once.
TEST(Hostile, ListThatIsNoFileGetsTheMissingListText) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"FIFO with no writer", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"symlink to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Door d;
    c.make(d.dir.path() / "BBS.TXT");
    d.start();
    EXPECT_TRUE(d.door->wait_for(screens::kListMissing, 3000ms));
    // The text is held three seconds before the closing one.
    EXPECT_EQ(d.door->wait_exit(6000ms), 40);
  }
}

// A drop file that is a FIFO: the critical error, at once, and a SIGHUP
// meanwhile would no longer find the door without its handlers.
TEST(Hostile, DropFileFifoIsACriticalError) {
  Door d;
  const fs::path fifo = d.dir.path() / "DOOR32.SYS";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  d.dir.write("BBS.TXT", "");
  d.start({"-d", fifo.string()});
  EXPECT_EQ(d.door->wait_exit(3000ms), 0);
  EXPECT_NE(d.err().find("Critical Error"), std::string::npos) << d.err();
  EXPECT_NE(d.err().find("not a regular file"), std::string::npos) << d.err();
  EXPECT_EQ(d.door->output(), "");
}

// A list far larger than any real one (a sparse file: no disk space): the
// start-up count, a search and a duplicate check all take long, and a signal
// or a hang-up in the middle of each ends the door at once.
VQ_LABELLED_TEST(stress, Hostile, LongScansNoticeSignalsAndHangUps) {
  constexpr off_t kHuge = off_t{64} << 30;
  auto make_huge = [](const fs::path& p) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kHuge), 0);
    ::close(fd);
  };
  struct Case {
    const char* name;
    std::string keys;  // after the menu, once the list is huge
    std::function<void(DoorProcess&)> act;
  };
  const std::vector<Case> cases = {
      {"start-up count, SIGHUP", "", [](DoorProcess& p) { ::kill(p.pid(), SIGHUP); }},
      {"search, SIGTERM", "Sbbs\r", [](DoorProcess& p) { ::kill(p.pid(), SIGTERM); }},
      {"duplicate check, hang-up", kFields, [](DoorProcess& p) { p.hang_up(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Door d;
    const fs::path file = d.dir.path() / "BBS.TXT";
    if (c.keys.empty()) {
      make_huge(file);
      d.start();
    } else {
      d.dir.write("BBS.TXT", "Old BBS   555-000-0000\r\n");
      d.start();
      ASSERT_TRUE(d.door->wait_for("\x1b[13;23H")) << "no menu";
      make_huge(d.dir.path() / "BBS.NEW");
      fs::rename(d.dir.path() / "BBS.NEW", file);
      d.door->send(c.keys);
    }
    ASSERT_TRUE(test::wait_for_reading(d.door->pid(), file)) << "never read the huge list";
    c.act(*d.door);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(d.door->wait_exit(3000ms), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
}

}  // namespace
}  // namespace vq
