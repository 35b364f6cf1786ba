// The README's set-up recipe for each BBS host, run the way that host starts
// a native door: where it writes the drop file and in which case, what it
// puts on the command line, how the caller is connected (a pty left in
// cooked mode, plain standard I/O, an inherited socket) and whether the
// command goes through a shell. Each recipe must give the caller the main
// menu and a clean quit: Q, the closing text, errorlevel 40.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/door_process.hpp"
#include "tests/support/vt_screen.hpp"

namespace vq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kMenuReady = "\x1b[0;1;34m" "\x1b[13;23H";

std::string fixture(const std::string& relative) {
  std::ifstream in(fs::path(VQ_SOURCE_DIR) / "tests/fixtures/dropfiles" / relative,
                   std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + relative);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// How the host connects the caller to the door.
enum class Line {
  pty,     // a pseudo-terminal on standard input/output, left in cooked mode
  stdio,   // standard input/output redirected to the host (no terminal)
  socket,  // an inherited unix socket; standard input/output on /dev/null
  tcp,     // an inherited TCP socket (a telnet caller); standard I/O on /dev/null
};

struct DropFile {
  std::string path;     // below the BBS root
  std::string content;
  int age_ms = 0;       // written this long after the start of the current second
};

struct Recipe {
  const char* name;
  Line line;
  // The command line with the host's placeholders filled in: {door} is the
  // binary, {root} the test's BBS root, {fd} the inherited socket.
  std::string command;
  const char* shell = nullptr;  // run through "<shell> -c"; else split at spaces and exec'd
  std::string cwd;              // below the root
  std::vector<DropFile> files;
  int socket_fd = -1;  // where the caller's socket is inherited (Line::socket, Line::tcp)
  int stray_fd = -1;   // an open socket the door inherits but must leave alone
  int rows = 24;
};

void PrintTo(const Recipe& r, std::ostream* os) { *os << r.name; }

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A connected pair of TCP sockets over loopback: [0] the caller's, [1] the door's.
void tcp_pair(int ends[2]) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ends[0] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(ends[0], reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ends[1] = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  ASSERT_GE(ends[1], 0);
}

// The host's side of one door run: starts the command as the recipe says and
// plays the caller.
class HostedDoor {
 public:
  HostedDoor() = default;
  HostedDoor(const HostedDoor&) = delete;
  HostedDoor& operator=(const HostedDoor&) = delete;

  // Called once, under ASSERT_NO_FATAL_FAILURE.
  void start(const Recipe& r, const fs::path& root) {
    std::string command = replace_all(r.command, "{door}", VQ_DOOR_BINARY);
    command = replace_all(command, "{root}", root.string());
    command = replace_all(command, "{fd}", std::to_string(r.socket_fd));
    std::vector<std::string> args;
    if (r.shell != nullptr) {
      args = {r.shell, "-c", command};
    } else {
      std::istringstream words(command);
      for (std::string w; words >> w;) args.push_back(w);
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string cwd = (root / r.cwd).string();

    int door_end = -1;
    if (r.line == Line::pty) {
      termios cooked{};
      cfmakeraw(&cooked);
      cooked.c_iflag = ICRNL | IXON | BRKINT;
      cooked.c_oflag = OPOST | ONLCR;
      cooked.c_lflag = ISIG | ICANON | ECHO | ECHOE | IEXTEN;
      cooked.c_cflag |= CS8 | CREAD;
      winsize ws{static_cast<unsigned short>(r.rows), 80, 0, 0};
      ASSERT_EQ(::openpty(&caller_, &door_end, nullptr, &cooked, &ws), 0);
    } else if (r.line == Line::tcp) {
      int ends[2] = {-1, -1};
      ASSERT_NO_FATAL_FAILURE(tcp_pair(ends));
      caller_ = ends[0];
      door_end = ends[1];
    } else {
      int ends[2] = {-1, -1};
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
      caller_ = ends[0];
      door_end = ends[1];
    }
    int stray_door_end = -1;
    if (r.stray_fd >= 0) {
      int ends[2] = {-1, -1};
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
      stray_ = ends[0];
      stray_door_end = ends[1];
    }

    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      // Move everything the door keeps above any descriptor it is given.
      const int line = ::fcntl(door_end, F_DUPFD, 100);
      const int stray = stray_door_end >= 0 ? ::fcntl(stray_door_end, F_DUPFD, 100) : -1;
      // A group of its own, so that a shell and the door under it go together.
      if (r.line == Line::pty) {
        ::setsid();
        ::ioctl(line, TIOCSCTTY, 0);
      } else {
        ::setpgid(0, 0);
      }
      if (r.line == Line::pty || r.line == Line::stdio) {
        ::dup2(line, 0);
        ::dup2(line, 1);
      } else {
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(line, r.socket_fd);
      }
      if (stray >= 0) ::dup2(stray, r.stray_fd);
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != r.socket_fd && fd != r.stray_fd) ::close(fd);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::setenv("TZ", "UTC", 1);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(door_end);
    if (stray_door_end >= 0) ::close(stray_door_end);
    ::fcntl(caller_, F_SETFL, ::fcntl(caller_, F_GETFL) | O_NONBLOCK);
  }

  ~HostedDoor() {
    if (pid_ > 0 && !reaped_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (caller_ >= 0) ::close(caller_);
    if (stray_ >= 0) ::close(stray_);
  }

  bool wait_for(std::string_view needle, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    while (output_.find(needle) == std::string::npos) {
      if (Clock::now() >= deadline) return false;
      pump(50ms);
    }
    return true;
  }

  void send(std::string_view keys) {
    ASSERT_EQ(::write(caller_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // The exit code, -signal, or -1000 when the door has not ended in time.
  int wait_exit(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) != pid_) {
      if (Clock::now() >= deadline) return -1000;
      pump(20ms);  // keep reading so the door never blocks on its output
    }
    reaped_ = true;
    pump(50ms);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

  // What arrived on the socket the door was meant to leave alone.
  std::string stray_bytes() const {
    std::string out;
    char buf[256];
    ssize_t n;
    while (stray_ >= 0 && (n = ::recv(stray_, buf, sizeof buf, MSG_DONTWAIT)) > 0)
      out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

  const std::string& output() const { return output_; }

 private:
  void pump(std::chrono::milliseconds wait) {
    pollfd p{caller_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(caller_, buf, sizeof buf)) > 0) output_.append(buf, static_cast<std::size_t>(n));
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int caller_ = -1;
  int stray_ = -1;
  std::string output_;
};

// Lays out the host's folders: the door's own folder with the shared list,
// and the drop files where the host writes them.
void lay_out(const test::TempDir& root, const Recipe& r) {
  fs::create_directories(root.path() / "doors/velloquard");
  root.write("doors/velloquard/BBS.TXT",
             "Shared Board              555-301-4400   Added Sat Mar 05 14:03:09 1994\r\n");
  const auto second = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now());
  for (const DropFile& f : r.files) {
    fs::create_directories((root.path() / f.path).parent_path());
    const fs::path p = root.write(f.path, f.content);
    fs::last_write_time(p, second + std::chrono::milliseconds(f.age_ms));
  }
  if (!r.cwd.empty()) fs::create_directories(root.path() / r.cwd);
}

std::string row(const test::VtScreen& s, int r) { return s.row_text(r); }

class HostRecipe : public testing::TestWithParam<Recipe> {};

TEST_P(HostRecipe, CallerGetsTheMenuAndAQuitEndsWith40) {
  const Recipe& r = GetParam();
  test::TempDir root;
  lay_out(root, r);
  HostedDoor door;
  ASSERT_NO_FATAL_FAILURE(door.start(r, root.path()));

  ASSERT_TRUE(door.wait_for(kMenuReady)) << testing::PrintToString(door.output());
  test::VtScreen screen(r.rows, 80);
  screen.feed(door.output());
  EXPECT_NE(row(screen, 2).find("VELLOQUARD  Door  v 1.3"), std::string::npos) << screen.text();
  EXPECT_NE(row(screen, 5).find("Add a BBS to the list."), std::string::npos) << screen.text();
  EXPECT_NE(row(screen, 11).find("Quit back to the BBS."), std::string::npos) << screen.text();
  EXPECT_EQ(screen.cursor_row(), 13);
  EXPECT_EQ(screen.cursor_col(), 23);
  // A cooked terminal would have turned each line end into CR CR LF.
  EXPECT_EQ(door.output().find("\r\r\n"), std::string::npos);

  door.send("Q");
  EXPECT_EQ(door.wait_exit(), 40);
  test::VtScreen after(r.rows, 80);
  after.feed(door.output());
  EXPECT_EQ(row(after, 22).rfind("...Closing Shop...", 0), 0u) << after.text();
  EXPECT_EQ(door.stray_bytes(), "");
}

// Drop files as Maximus writes them, all four in one go and in mixed case,
// DOOR32.SYS first: the socket is named only there.
std::vector<DropFile> maximus_files(const std::string& dir, int handle) {
  return {
      {dir + "/door32.sys", test::door32_sys(2, handle, "Maximus Caller", 30, 1, 10), 100},
      {dir + "/Dorinfo1.Def", fixture("dorinfo-remote/DORINFO3.DEF"), 110},
      {dir + "/Door.Sys", fixture("doorsys-remote/DOOR.SYS"), 120},
      {dir + "/Chain.Txt", fixture("chain-remote/CHAIN.TXT"), 130},
  };
}

const Recipe kRecipes[] = {
    // Synchronet, I/O method Standard: a cooked pty; DOOR32.SYS in the node
    // directory still names the host's socket, which the door does not have.
    {.name = "SynchronetStdio",
     .line = Line::pty,
     .command = "{door} --stdio -d {root}/sbbs/node1/DOOR32.SYS -n 1",
     .cwd = "doors/velloquard",
     .files = {{"sbbs/node1/DOOR32.SYS", test::door32_sys(2, 9, "Sync Caller", 60)}}},
    // Synchronet, I/O method Socket: %h is the inherited telnet socket, and
    // the per-door option that writes the drop file name in lower case is on.
    {.name = "SynchronetSocket",
     .line = Line::tcp,
     .command = "{door} -d {root}/sbbs/node2/door32.sys -n 2 -H {fd}",
     .cwd = "doors/velloquard",
     .files = {{"sbbs/node2/door32.sys", test::door32_sys(2, 7, "Sync Caller", 60, 1, 2)}},
     .socket_fd = 7},
    // Mystic: /bin/sh, standard I/O redirected, DOOR32.SYS handle 1 and the
    // other drop files beside it in temp<N>; the folder is passed.
    {.name = "Mystic",
     .line = Line::stdio,
     .command = "{door} --stdio -n 3 -d {root}/mystic/temp3 -C {root}/doors/velloquard",
     .shell = "/bin/sh",
     .cwd = "mystic",
     .files = {{"mystic/temp3/DOOR32.SYS", test::door32_sys(2, 1, "Mystic Caller", 60, 1, 3), 0},
               {"mystic/temp3/DOOR.SYS", fixture("doorsys-remote/DOOR.SYS"), 0},
               {"mystic/temp3/CHAIN.TXT", fixture("chain-remote/CHAIN.TXT"), 0}}},
    // ENiGMA 1/2 before its fix: comm type 2 with handle -1, io: stdio on a
    // pty, {dropFilePath}; cwd set to the door's folder.
    {.name = "EnigmaHandleMinusOne",
     .line = Line::pty,
     .command = "{door} --stdio -d {root}/enigma/drop/node4/DOOR32.SYS -n 4",
     .cwd = "doors/velloquard",
     .files = {{"enigma/drop/node4/DOOR32.SYS", test::door32_sys(2, -1, "Enigma Caller", 546, 1, 4)}}},
    // ENiGMA 1/2 after it: comm type 0, handle 0, and {dropFileDir} (a folder)
    // given with -d; working folder left to the host, -C names the list's.
    {.name = "EnigmaDropFileDir",
     .line = Line::pty,
     .command = "{door} --stdio -d {root}/enigma/drop/node5 -n 5 -C {root}/doors/velloquard",
     .cwd = "enigma",
     .files = {{"enigma/drop/node5/DOOR32.SYS", test::door32_sys(0, 0, "Enigma Caller", 546, 1, 5)}}},
    // WWIV without the STDIO flag: forked with the caller's socket (%H),
    // DOOR32.SYS (%E) in the instance temp folder.
    {.name = "WwivSocket",
     .line = Line::tcp,
     .command = "{door} -d {root}/wwiv/e/6/temp/DOOR32.SYS -n 6 -H {fd} -C {root}/doors/velloquard",
     .cwd = "wwiv",
     .files = {{"wwiv/e/6/temp/DOOR32.SYS", test::door32_sys(2, 8, "Wwiv Caller", 60, 1, 6)}},
     .socket_fd = 8},
    // WWIV with the STDIO flag: /bin/bash -c on a cooked 80x25 pty, while the
    // caller's socket named in DOOR32.SYS is still open in the door: --stdio
    // keeps the door off it.
    {.name = "WwivStdio",
     .line = Line::pty,
     .command = "{door} --stdio -d {root}/wwiv/e/7/temp/DOOR32.SYS -n 7 -C {root}/doors/velloquard",
     .shell = "/bin/bash",
     .cwd = "wwiv",
     .files = {{"wwiv/e/7/temp/DOOR32.SYS", test::door32_sys(2, 6, "Wwiv Caller", 60, 1, 7)}},
     .stray_fd = 6,
     .rows = 25},
    // Maximus, xtern_run: a pty through /bin/sh -c; four mixed-case drop
    // files in node0a (node 10, two hex digits), the folder passed.
    {.name = "MaximusXternRun",
     .line = Line::pty,
     .command = "{door} --stdio -d {root}/max/temp/node0a -C {root}/doors/velloquard",
     .shell = "/bin/sh",
     .cwd = "max",
     .files = maximus_files("max/temp/node0a", 0)},
    // Maximus, xtern_door32: standard I/O untouched (nothing there), the
    // socket named on DOOR32.SYS line 2 only.
    {.name = "MaximusXternDoor32",
     .line = Line::socket,
     .command = "{door} -d {root}/max/temp/node0a/door32.sys -C {root}/doors/velloquard",
     .shell = "/bin/sh",
     .cwd = "max",
     .files = maximus_files("max/temp/node0a", 5),
     .socket_fd = 5},
    // The same with the folder passed: of the four files written within one
    // second, DOOR32.SYS must be the one read, or the door would go looking
    // for the caller on the COM port the older formats name.
    {.name = "MaximusXternDoor32Folder",
     .line = Line::socket,
     .command = "{door} -d {root}/max/temp/node0a -C {root}/doors/velloquard",
     .shell = "/bin/sh",
     .cwd = "max",
     .files = maximus_files("max/temp/node0a", 5),
     .socket_fd = 5},
    // Talisman: RUNDOOR runs the project's script with the node number; the
    // script writes the DOOR32.SYS and starts the door on standard I/O.
    {.name = "Talisman",
     .line = Line::pty,
     .command = "VELLOQUARD={door} VQ_HOME={root}/doors/velloquard " VQ_SOURCE_DIR
                "/docs/hosts/talisman-door.sh 9",
     .shell = "/bin/sh",
     .cwd = "talisman",
     .files = {}},
};

INSTANTIATE_TEST_SUITE_P(Hosts, HostRecipe, testing::ValuesIn(kRecipes),
                         [](const testing::TestParamInfo<Recipe>& param) {
                           return std::string(param.param.name);
                         });

// Several nodes of one host run the door at once on one list: each appends
// its entry under the lock, and each sees the other's in the listing after.
TEST(HostNodes, TwoNodesShareTheListInTheDoorsFolder) {
  test::TempDir root;
  Recipe nodes[2];
  for (int n = 0; n < 2; ++n) {
    nodes[n] = {.name = "node",
                .line = Line::pty,
                .command = "{door} --stdio -d {root}/sbbs/node" + std::to_string(n + 1) + " -n " +
                           std::to_string(n + 1),
                .cwd = "doors/velloquard",
                .files = {{"sbbs/node" + std::to_string(n + 1) + "/door32.sys",
                           test::door32_sys(2, 9, "Caller", 60, 1, n + 1)}}};
    lay_out(root, nodes[n]);
  }
  HostedDoor first;
  HostedDoor second;
  ASSERT_NO_FATAL_FAILURE(first.start(nodes[0], root.path()));
  ASSERT_NO_FATAL_FAILURE(second.start(nodes[1], root.path()));
  ASSERT_TRUE(first.wait_for(kMenuReady));
  ASSERT_TRUE(second.wait_for(kMenuReady));
  first.send("A");
  second.send("A");
  ASSERT_TRUE(first.wait_for("\x1b[4;54H"));
  ASSERT_TRUE(second.wait_for("\x1b[4;54H"));
  first.send("Node One Board\r555\r301\r1111\r");
  second.send("Node Two Board\r555\r302\r2222\r");
  ASSERT_TRUE(first.wait_for("\x1b[12;67H"));
  ASSERT_TRUE(second.wait_for("\x1b[12;67H"));
  first.send("Y");
  second.send("Y");
  ASSERT_TRUE(first.wait_for("\x1b[14;67H"));
  ASSERT_TRUE(second.wait_for("\x1b[14;67H"));
  first.send("N");
  second.send("N");
  const std::string list = root.read("doors/velloquard/BBS.TXT");
  EXPECT_NE(list.find("Node One Board            555-301-1111   Added "), std::string::npos) << list;
  EXPECT_NE(list.find("Node Two Board            555-302-2222   Added "), std::string::npos) << list;
  first.send("V");
  ASSERT_TRUE(first.wait_for("Node Two Board"));
  first.send(" Q");
  second.send("Q");
  EXPECT_EQ(first.wait_exit(), 40);
  EXPECT_EQ(second.wait_exit(), 40);
}

}  // namespace
}  // namespace vq
