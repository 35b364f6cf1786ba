// The README's set-up recipe for each BBS host, run the way that host starts
// a native door: where it writes the drop file and in which case, what it
// puts on the command line, how the caller is connected (a pty left in
// cooked mode, plain standard I/O, an inherited socket) and whether the
// command goes through a shell. Each recipe must give the caller the main
// menu and a clean quit: Q, the closing text, errorlevel 40.
#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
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

constexpr std::string_view kMenuReady =
    "\x1b[0;1;34m"
    "\x1b[13;23H";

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
  std::string path;  // below the BBS root
  std::string content;
  int age_ms = 0;  // written this long after the start of the current second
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

// The host's side of one door run: starts the command as the recipe says and
// plays the caller, allowing a slow shell script twice the usual time.
class HostedDoor : public test::DoorProcess {
 public:
  HostedDoor(const Recipe& r, const fs::path& root) : DoorProcess(options(r, root)) {}

  bool wait_for(std::string_view needle) { return DoorProcess::wait_for(needle, 10s); }
  int wait_exit() { return DoorProcess::wait_exit(10s); }

 private:
  static Options options(const Recipe& r, const fs::path& root) {
    std::string command = replace_all(r.command, "{door}", VQ_DOOR_BINARY);
    command = replace_all(command, "{root}", root.string());
    command = replace_all(command, "{fd}", std::to_string(r.socket_fd));
    Options o;
    if (r.shell != nullptr) {
      o.command = {r.shell, "-c", command};
    } else {
      std::istringstream words(command);
      for (std::string w; words >> w;) o.command.push_back(w);
    }
    o.cwd = root / r.cwd;
    switch (r.line) {
      case Line::pty: {
        o.mode = Mode::pty;
        termios cooked{};
        cfmakeraw(&cooked);
        cooked.c_iflag = ICRNL | IXON | BRKINT;
        cooked.c_oflag = OPOST | ONLCR;
        cooked.c_lflag = ISIG | ICANON | ECHO | ECHOE | IEXTEN;
        cooked.c_cflag |= CS8 | CREAD;
        o.pty_modes = cooked;
        o.rows = static_cast<unsigned short>(r.rows);
        break;
      }
      case Line::stdio:
        o.mode = Mode::stdio;
        break;
      case Line::socket:
        o.mode = Mode::socket;
        o.fd_number = r.socket_fd;
        break;
      case Line::tcp:
        o.mode = Mode::tcp;
        o.fd_number = r.socket_fd;
        break;
    }
    o.stray_fd = r.stray_fd;
    // A group of its own, so that a shell and the door under it go together.
    o.own_group = true;
    return o;
  }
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
  HostedDoor door(r, root.path());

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
     .files = {{"enigma/drop/node4/DOOR32.SYS",
                test::door32_sys(2, -1, "Enigma Caller", 546, 1, 4)}}},
    // ENiGMA 1/2 after it: comm type 0, handle 0, and {dropFileDir} (a folder)
    // given with -d; working folder left to the host, -C names the list's.
    {.name = "EnigmaDropFileDir",
     .line = Line::pty,
     .command = "{door} --stdio -d {root}/enigma/drop/node5 -n 5 -C {root}/doors/velloquard",
     .cwd = "enigma",
     .files = {{"enigma/drop/node5/DOOR32.SYS",
                test::door32_sys(0, 0, "Enigma Caller", 546, 1, 5)}}},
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
  HostedDoor first(nodes[0], root.path());
  HostedDoor second(nodes[1], root.path());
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
  EXPECT_NE(list.find("Node One Board            555-301-1111   Added "), std::string::npos)
      << list;
  EXPECT_NE(list.find("Node Two Board            555-302-2222   Added "), std::string::npos)
      << list;
  first.send("V");
  ASSERT_TRUE(first.wait_for("Node Two Board"));
  first.send(" Q");
  second.send("Q");
  EXPECT_EQ(first.wait_exit(), 40);
  EXPECT_EQ(second.wait_exit(), 40);
}

}  // namespace
}  // namespace vq
