// A door folder that many users share (mode 2775, group of the nodes' user,
// the sysop running velloquard-list as root), tried the way a hostile local
// user would: links planted where the door and the tool write, things put
// under the note's name, a list cut short while it is read, formulas in
// names. The real programs run here; a second user is uid 65534, so these
// tests need root.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/door_process.hpp"

namespace vq {
namespace {

namespace fs = std::filesystem;
using test::DoorProcess;

constexpr uid_t kNodeUser = 65534;  // the BBS's user: runs the nodes
constexpr std::string_view kMenuReady = "\x1b[13;23H";

std::string rec(const std::string& name, const std::string& phone) {
  std::string line = name;
  line.resize(26, ' ');
  return line + phone + "   Added Sat Mar 05 14:03:09 1994\r\n";
}

const std::string A = rec("Alpha", "555-100-1000");
const std::string B = rec("Bravo", "555-200-2000");
const std::string C = rec("Charlie", "555-300-3000");

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The folder as docs/security.md sets it up: owned by the sysop (root),
// group the nodes' user's, 2775; BBS.TXT 0664 in that group. Whatever is
// made here belongs to root unless said otherwise.
class SharedFolder : public ::testing::Test {
 public:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a second user plants files here";
    fs::permissions(top_.path(), fs::perms(0755));
    door_ = top_.path() / "door";
    fs::create_directory(door_);
    ASSERT_EQ(::chown(door_.c_str(), 0, kNodeUser), 0);
    ASSERT_EQ(::chmod(door_.c_str(), 02775), 0);
  }

  fs::path put(const std::string& name, const std::string& bytes, mode_t mode = 0664, uid_t uid = 0,
               gid_t gid = kNodeUser) {
    const fs::path p = door_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    EXPECT_EQ(::chown(p.c_str(), uid, gid), 0);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }
  fs::path list() const { return door_ / "BBS.TXT"; }

  // A file outside the folder that a planted link points at, and a check
  // that nothing touched it.
  // `owner` may write it: only the link stands between it and the program.
  fs::path target(const std::string& name, uid_t owner = 0) {
    const fs::path p = top_.path() / name;
    std::ofstream(p) << "keep me\n";
    EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(p.c_str(), 0600), 0);
    return p;
  }
  static void untouched(const fs::path& p, uid_t owner = 0) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(slurp(p), "keep me\n") << p << " was written through a link";
    EXPECT_EQ(st.st_mode & 07777, 0600u) << p << " was chmodded through a link";
    EXPECT_EQ(st.st_uid, owner) << p << " was chowned through a link";
  }

  struct Ran {
    int status = 0;  // exit code, or minus the signal that ended it
    std::string out;
    std::string err;
  };
  // Runs a built program in the folder, as `user` when given; `in_child`
  // runs in the new process just before it becomes the program (same pid).
  Ran run(std::vector<std::string> argv, std::optional<uid_t> user = std::nullopt,
          const std::function<void()>& in_child = {},
          const std::function<void(pid_t)>& while_running = {}) {
    const fs::path out = top_.path() / "out.txt";
    const fs::path err = top_.path() / "err.txt";
    const int out_fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = ::open(err.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out_fd, 1);
      ::dup2(err_fd, 2);
      if (::chdir(door_.c_str()) != 0) ::_exit(126);
      if (in_child) in_child();
      if (user && (::setgroups(0, nullptr) != 0 || ::setgid(*user) != 0 || ::setuid(*user) != 0))
        ::_exit(126);
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    if (while_running) while_running(pid);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out_fd);
    ::close(err_fd);
    return {WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status), slurp(out), slurp(err)};
  }
  Ran tool(std::vector<std::string> args, std::optional<uid_t> user = std::nullopt,
           const std::function<void()>& in_child = {}) {
    args.insert(args.begin(), {VQ_TOOL_BINARY, "-C", door_.string()});
    return run(std::move(args), user, in_child);
  }

  // The note a door writes before it touches the list, for an append at
  // `offset` of `bytes` to the list as it is now.
  std::string note_for(std::size_t offset, const std::string& bytes) {
    struct stat st {};
    EXPECT_EQ(::stat(list().c_str(), &st), 0);
    return "velloquard-append " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) +
           " " + std::to_string(offset) + " " + std::to_string(bytes.size()) + "\n" + bytes + "\n";
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(door_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempDir top_;
  fs::path door_;
};

// 1. The sysop's tool, run as root, writes, chowns and chmods nothing
// through a link a group member planted at any name it writes: the
// temporary names of the old runs (this very pid), and the backup's name.
TEST_F(SharedFolder, ToolRewritesThroughNoPlantedLink) {
  put("BBS.TXT", C + A, 0664, kNodeUser, kNodeUser);
  const fs::path conf = target("some.conf");
  const Ran r = tool({"sort"}, std::nullopt, [&] {
    const std::string stem = list().string() + ".velloquard-list." + std::to_string(::getpid());
    for (const std::string& name : {stem + ".tmp", stem + ".bak.tmp", list().string() + ".bak"})
      if (::symlink(conf.c_str(), name.c_str()) != 0) ::_exit(125);
  });
  ASSERT_EQ(r.status, 0) << r.err;
  untouched(conf);
  EXPECT_EQ(slurp(list()), A + C);
  struct stat st {};
  ASSERT_EQ(::lstat((door_ / "BBS.TXT.bak").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the backup is still the planted link";
  EXPECT_EQ(slurp(door_ / "BBS.TXT.bak"), C + A);
  ASSERT_EQ(::stat(list().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNodeUser);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
}

// 2, 3, 4. What a member puts under the note's name or the log's stops no
// add of the door (run as the nodes' user) and has nothing written through
// it: a link is refused, the rest moved aside (nothing of it lost) and
// reported on standard error and in the log. A note of another user's door
// that proves a killed append is honoured: its hidden bytes go.
TEST_F(SharedFolder, NothingBesideTheListStopsOrTurnsTheDoor) {
  const std::string killed = "\x1a" + B.substr(1, 20);
  struct Case {
    const char* what;
    std::function<void(SharedFolder&, const fs::path& target)> plant;
    bool log_is_link;
    std::string list_before;
    std::string list_kept;  // what stays of it ahead of the new record
    const char* says;       // on standard error ("" nothing)
    bool set_aside;         // a *.aside name is left beside the list
  };
  const std::vector<Case> cases = {
      {"note: a link to the BBS user's profile",
       [](SharedFolder&, const fs::path& t) { fs::create_symlink(t, fs::path("BBS.TXT.pending")); },
       false, A, A, "BBS.TXT.pending: a symbolic link", true},
      {"note: a folder",
       [](SharedFolder& f, const fs::path&) { fs::create_directory(f.door_ / "BBS.TXT.pending"); },
       false, A, A, "BBS.TXT.pending: a folder", true},
      {"note: a FIFO",
       [](SharedFolder& f, const fs::path&) {
         ASSERT_EQ(::mkfifo((f.door_ / "BBS.TXT.pending").c_str(), 0664), 0);
       },
       false, A, A, "BBS.TXT.pending: not a regular file", true},
      {"note: another user's, unreadable",
       [&](SharedFolder& f, const fs::path&) {
         f.put("BBS.TXT.pending", f.note_for(A.size(), B), 0600, 0, 0);
       },
       false, A, A, "BBS.TXT.pending: cannot be read", true},
      {"note: not the door's format",
       [](SharedFolder& f, const fs::path&) { f.put("BBS.TXT.pending", "echo hello\n"); }, false, A,
       A, "BBS.TXT.pending: not in the format of the door's note", true},
      {"note: another user's door killed mid-append, mode 0644",
       [&](SharedFolder& f, const fs::path&) {
         f.put("BBS.TXT.pending", f.note_for(A.size(), B), 0644, 0, 0);
       },
       false, A + killed, A, "", false},
      {"--log: a link", [](SharedFolder&, const fs::path&) {}, true, A, A,
       "velloquard.log: a symbolic link; nothing was written through it", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(door_)) fs::remove_all(e.path());
    put("BBS.TXT", c.list_before);
    const fs::path t = target("profile", kNodeUser);
    {
      const fs::path was = fs::current_path();
      fs::current_path(door_);
      c.plant(*this, t);
      fs::current_path(was);
    }
    const fs::path log = door_ / "velloquard.log";
    if (c.log_is_link) fs::create_symlink(t, log);
    test::TempDir node;
    fs::permissions(node.path(), fs::perms(0755));
    node.write("DOOR32.SYS", test::door32_sys(0, -1, "Mallory", 60));
    fs::permissions(node.path() / "DOOR32.SYS", fs::perms(0644));
    DoorProcess::Options o;
    o.cwd = door_;
    o.user = kNodeUser;
    o.stderr_file = top_.path() / "door-stderr.txt";
    o.args = {"-d", node.path().string(), "--log", log.string()};
    DoorProcess door(o);
    if (!door.wait_for(kMenuReady)) {
      const int code = door.wait_exit();
      if (code == 127) GTEST_SKIP() << "the door cannot run as an ordinary user here";
      FAIL() << "no menu; exit " << code << "\n" << door.output();
    }
    door.send("Ash ./x;#\r555\r900\r9000\rynQ");
    EXPECT_EQ(door.wait_exit(), 40);
    const std::string stderr_text = slurp(top_.path() / "door-stderr.txt");
    untouched(t, kNodeUser);
    const std::string now = slurp(list());
    const std::string added = rec("sh ./x;#", "555-900-9000");
    EXPECT_EQ(now.size(), c.list_kept.size() + added.size()) << "the add did not go in\n"
                                                             << stderr_text;
    EXPECT_EQ(now.substr(0, c.list_kept.size() + 38), c.list_kept + added.substr(0, 38));
    if (*c.says) {
      EXPECT_NE(stderr_text.find(c.says), std::string::npos) << stderr_text;
      if (!c.log_is_link) {
        EXPECT_NE(slurp(log).find(c.says), std::string::npos) << "not in the log";
      }
    } else {
      EXPECT_EQ(stderr_text, "");
    }
    const std::vector<std::string> left = names();
    const bool aside = std::any_of(left.begin(), left.end(),
                                   [](const std::string& n) { return n.ends_with(".aside"); });
    EXPECT_EQ(aside, c.set_aside);
    EXPECT_FALSE(fs::exists(fs::symlink_status(door_ / "BBS.TXT.pending")))
        << "the note outlived the add";
  }
}

// A note is never written into: another node's stays whole, and the note a
// door puts in its place takes the list's group and permission bits, so that
// every node can deal with it. Seen where an add fails (a file size limit
// stops the list's write) and the door puts the note that was there back as
// a note of its own.
TEST_F(SharedFolder, ANoteIsReplacedNeverWrittenIntoAndTakesTheListsBits) {
  const std::string stale = "velloquard-append 1 2 0 73\n" + B + "\n";  // names no file here
  put("BBS.TXT", A + C, 0660);
  put("BBS.TXT.pending", stale, 0644, 0, 0);
  test::TempDir node;
  fs::permissions(node.path(), fs::perms(0755));
  node.write("DOOR32.SYS", test::door32_sys(0, -1, "Mallory", 60));
  fs::permissions(node.path() / "DOOR32.SYS", fs::perms(0644));
  DoorProcess::Options o;
  o.cwd = door_;
  o.user = kNodeUser;
  o.args = {"-d", node.path().string()};
  o.file_size_limit = A.size() + C.size() + 10;  // the note fits, the record does not
  DoorProcess door(o);
  if (!door.wait_for(kMenuReady)) {
    const int code = door.wait_exit();
    if (code == 127) GTEST_SKIP() << "the door cannot run as an ordinary user here";
    FAIL() << "no menu; exit " << code;
  }
  door.send("ANobody\r555\r900\r9000\ry");
  ASSERT_TRUE(door.wait_for("cannot be used just now")) << door.output();
  door.send("xQ");
  EXPECT_EQ(door.wait_exit(), 40);
  EXPECT_EQ(slurp(list()), A + C) << "a failed add changed the list";
  EXPECT_EQ(slurp(door_ / "BBS.TXT.pending"), stale);
  struct stat st {};
  ASSERT_EQ(::stat((door_ / "BBS.TXT.pending").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNodeUser) << "written into another node's note";
  EXPECT_EQ(st.st_gid, kNodeUser);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
}

// 4. `check` reports what is in the way under the note's name and says how
// to fix it; `repair` moves it aside, after which check finds nothing.
TEST_F(SharedFolder, CheckReportsANoteInTheWayAndRepairMovesItAside) {
  const fs::path conf = target("some.conf");
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"a link", [&] { fs::create_symlink(conf, door_ / "BBS.TXT.pending"); }},
      {"a folder", [&] { fs::create_directory(door_ / "BBS.TXT.pending"); }},
      {"not the door's format", [&] { put("BBS.TXT.pending", "rm -rf ~\n"); }},
  };
  for (const auto& [what, plant] : cases) {
    SCOPED_TRACE(what);
    for (const auto& e : fs::directory_iterator(door_)) fs::remove_all(e.path());
    put("BBS.TXT", A + B);
    plant();
    const Ran checked = tool({"check"});
    EXPECT_EQ(checked.status, 1) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("BBS.TXT.pending: "), std::string::npos) << checked.out;
    EXPECT_NE(checked.out.find("`velloquard-list repair` moves it aside"), std::string::npos)
        << checked.out;
    const Ran repaired = tool({"repair"});
    EXPECT_EQ(repaired.status, 0) << repaired.err;
    EXPECT_NE(repaired.out.find("moved it aside to "), std::string::npos) << repaired.out;
    EXPECT_FALSE(fs::exists(fs::symlink_status(door_ / "BBS.TXT.pending")));
    EXPECT_EQ(tool({"check"}).status, 0);
    EXPECT_EQ(slurp(list()), A + B);
    untouched(conf);
  }
}

// 5. After any tool run on a list with a killed door's hidden append (its
// note left by another user's door, mode 0644), the next add of the nodes'
// user goes in without `repair --unhide`, whether or not the tool wrote a
// new list.
TEST_F(SharedFolder, AfterAnyToolRunTheNextAddWorks) {
  const std::string killed = "\x1a" + C.substr(1, 30);
  const std::string csv = "name,phone,added\r\nDelta,555-400-4000,Sat Mar 05 14:03:09 1994\r\n";
  const std::vector<std::vector<std::string>> runs = {
      {"sort"},         // already sorted: nothing to change
      {"dedupe"},       // no repeats: nothing to change
      {"repair"},       // nothing to repair in the readable text
      {"remove", "2"},  // a new list
      {"import", "in.csv"},
      {"stats"},
      {"check"},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args[0]);
    for (const auto& e : fs::directory_iterator(door_)) fs::remove_all(e.path());
    put("BBS.TXT", A + B + killed);
    put("BBS.TXT.pending", note_for(A.size() + B.size(), C), 0644, 0, 0);
    put("in.csv", csv);
    const Ran r = tool(args);
    ASSERT_LE(r.status, 1) << r.err;
    const Ran added = tool({"add", "Echo", "555", "500", "5000"}, kNodeUser);
    EXPECT_EQ(added.status, 0) << added.out << added.err;
    const std::string now = slurp(list());
    EXPECT_EQ(now.find('\x1a'), std::string::npos) << "hidden bytes left";
    ASSERT_GE(now.size(), A.size());
    EXPECT_EQ(now.substr(now.size() - A.size(), 38), rec("Echo", "555-500-5000").substr(0, 38))
        << now;
  }
}

// 6. A list cut short while a command reads it ends that command with a
// clear message and exit 2 (or, read whole before the cut, a complete
// answer): never a SIGBUS, never half an -o file in place of the last one.
TEST_F(SharedFolder, AListCutShortUnderAReaderEndsCleanly) {
  std::string block;
  for (int i = 0; i < 2000; ++i) block += rec("Board " + std::to_string(i), "555-123-4567");
  {
    std::ofstream out(list(), std::ios::binary);
    for (std::size_t written = 0; written < (std::size_t{64} << 20); written += block.size())
      out << block;
  }
  const std::vector<std::vector<std::string>> commands = {
      {"stats"}, {"export", "json"}, {"export", "json", "-o", "out.json"}, {"sort"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0] + (args.size() > 2 ? " -o" : ""));
    put("out.json", "the previous export\n", 0644, 0, 0);
    std::vector<std::string> argv = {VQ_TOOL_BINARY, "-C", door_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const Ran r = run(argv, std::nullopt, {}, [&](pid_t pid) {
      // Cut the list once the program has it open.
      const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
      for (bool open = false; !open;) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(fds, ec)) {
          std::error_code ec2;
          if (fs::read_symlink(e.path(), ec2) == list()) open = true;
        }
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
          break;  // it has ended already
      }
      ASSERT_EQ(::truncate(list().c_str(), 1000), 0);
    });
    EXPECT_GE(r.status, 0) << "killed by signal " << -r.status;
    if (r.status == 2) {
      EXPECT_NE(r.err.find("changed while it was read"), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "") << "wrote before it had read the list whole";
      EXPECT_EQ(slurp(door_ / "out.json"), "the previous export\n");
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      if (args.size() > 2) {
        EXPECT_TRUE(slurp(door_ / "out.json").ends_with("]\n"));
      }
    }
    // Back to the long list for the next command.
    std::ofstream out(list(), std::ios::binary);
    for (std::size_t written = 0; written < (std::size_t{64} << 20); written += block.size())
      out << block;
  }
}

// 7. A name a spreadsheet would run as a formula goes out as text, with a
// leading apostrophe, and import brings back the name as it was.
TEST_F(SharedFolder, CsvCellsAreSafeInASpreadsheetAndRoundTrip) {
  const std::vector<std::string> names = {"=cmd|'/c calc'!A", "+1+1",          "@SUM(1+1)",  "-2+3",
                                          "'=quoted",         "Plain - board", "'apostrophe"};
  std::string listed;
  for (std::size_t i = 0; i < names.size(); ++i)
    listed += rec(names[i], "555-100-" + std::to_string(1000 + i));
  put("BBS.TXT", listed);
  const Ran exported = tool({"export", "csv", "-o", "out.csv"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  const std::string csv = slurp(door_ / "out.csv");
  for (const char* row : {"\r\n'=cmd|'/c calc'!A,555-100-1000,", "\r\n'+1+1,", "\r\n'@SUM(1+1),",
                          "\r\n'-2+3,", "\r\n''=quoted,", "\r\nPlain - board,", "\r\n'apostrophe,"})
    EXPECT_NE(csv.find(row), std::string::npos) << row << " not in\n" << csv;
  put("BBS.TXT", "");
  const Ran imported = tool({"import", "out.csv"});
  ASSERT_EQ(imported.status, 0) << imported.out << imported.err;
  EXPECT_EQ(slurp(list()), listed);
}

}  // namespace
}  // namespace vq
