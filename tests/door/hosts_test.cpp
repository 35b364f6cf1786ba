// The README's set-up recipe for each BBS host, run the way that host starts
// a native door: where it writes the drop file and in which case, what it
// puts on the command line, how the caller is connected (a pty left in
// cooked mode, plain standard I/O, an inherited socket) and whether the
// command goes through a shell. Each recipe's line is the README's, word for
// word, with the host's placeholders filled in, and starts the README's start
// script; it must give the caller the main menu and a clean quit: Q, the
// closing text, errorlevel 40. A line the sysop types into the host must fit
// what the host keeps of it.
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

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::string& readme() {
  static const std::string text = read_file(fs::path(VQ_SOURCE_DIR) / "README.md");
  return text;
}

// Where the README puts the door's folder; each test's own folder stands in.
constexpr std::string_view kReadmeHome = "/opt/doors/velloquard";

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

struct Fill {
  std::string placeholder;  // as the host writes it, e.g. %f
  std::string value;        // what the host puts there; may hold {root} and {fd}
};

struct Recipe {
  const char* name;
  Line line;
  // The command line: the README's line as the sysop gives it to the host,
  // or (for the tests' own runs) one with {door}, the binary. {root} is the
  // test's BBS root, {fd} the inherited socket; the README's door folder is
  // taken to the test's.
  std::string command;
  std::vector<Fill> fills;          // the host's placeholders, filled in
  std::vector<std::string> readme;  // text the README holds for this recipe, word for word
  std::size_t limit = 0;            // characters of the line the host keeps (0: no limit known)
  const char* shell = nullptr;      // run through "<shell> -c"; else split at spaces and exec'd
  std::string cwd;                  // below the root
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
    std::string command = r.command;
    for (const Fill& f : r.fills) command = replace_all(command, f.placeholder, f.value);
    command = replace_all(command, std::string(kReadmeHome), "{root}/doors/velloquard");
    command = replace_all(command, "{door}", VQ_DOOR_BINARY);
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

// The README's start script, as its quick start writes it, for the door's
// folder under `root`, finding the door that was built.
std::string start_script(const fs::path& root) {
  const std::string opening = "cat >/opt/doors/velloquard/run <<'EOF'\n";
  const std::size_t from = readme().find(opening);
  if (from == std::string::npos) throw std::runtime_error("README: no start script");
  const std::size_t begin = from + opening.size();
  const std::size_t end = readme().find("\nEOF\n", begin);
  if (end == std::string::npos) throw std::runtime_error("README: start script without its end");
  std::string script = readme().substr(begin, end + 1 - begin);
  script = replace_all(script, std::string(kReadmeHome), (root / "doors/velloquard").string());
  const std::string path_line = "PATH=/usr/local/bin:";
  if (script.find(path_line) == std::string::npos)
    throw std::runtime_error("README: the start script sets no PATH");
  return replace_all(script, path_line,
                     "PATH=" + fs::path(VQ_DOOR_BINARY).parent_path().string() + ":");
}

// Lays out the host's folders: the door's own folder with the shared list
// and the start script, and the drop files where the host writes them.
void lay_out(const test::TempDir& root, const Recipe& r) {
  fs::create_directories(root.path() / "doors/velloquard");
  root.write("doors/velloquard/BBS.TXT",
             "Shared Board              555-301-4400   Added Sat Mar 05 14:03:09 1994\r\n");
  const fs::path run = root.write("doors/velloquard/run", start_script(root.path()));
  fs::permissions(run, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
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

// What the README tells the sysop to give the host is what runs above, and
// fits what the host keeps of a line (Synchronet cuts a Command Line at 100
// characters, WWIV a chain's at 79, without a word).
TEST_P(HostRecipe, ReadmeHoldsTheLineAndItFitsTheHost) {
  const Recipe& r = GetParam();
  for (const std::string& text : r.readme) {
    EXPECT_NE(readme().find(text), std::string::npos) << "README lacks: " << text;
  }
  if (r.limit > 0) {
    EXPECT_LE(r.command.size(), r.limit) << r.command;
  }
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
    // Not "Use Shell": the line is split at spaces and run.
    {.name = "SynchronetStdio",
     .line = Line::pty,
     .command = "/opt/doors/velloquard/run --stdio -d %f -n %#",
     .fills = {{"%f", "{root}/sbbs/node1/DOOR32.SYS"}, {"%#", "1"}},
     .readme = {"Command Line              /opt/doors/velloquard/run --stdio -d %f -n %#\n"},
     .limit = 100,
     .cwd = "doors/velloquard",
     .files = {{"sbbs/node1/DOOR32.SYS", test::door32_sys(2, 9, "Sync Caller", 60)}}},
    // Synchronet, I/O method Socket: %h is the inherited telnet socket, and
    // the per-door option that writes the drop file name in lower case is on.
    {.name = "SynchronetSocket",
     .line = Line::tcp,
     .command = "/opt/doors/velloquard/run -d %f -n %# -H %h",
     .fills = {{"%f", "{root}/sbbs/node2/door32.sys"}, {"%#", "2"}, {"%h", "{fd}"}},
     .readme = {"`/opt/doors/velloquard/run -d %f -n %# -H %h`"},
     .limit = 100,
     .cwd = "doors/velloquard",
     .files = {{"sbbs/node2/door32.sys", test::door32_sys(2, 7, "Sync Caller", 60, 1, 2)}},
     .socket_fd = 7},
    // Mystic: /bin/sh, standard I/O redirected, DOOR32.SYS handle 1 and the
    // other drop files beside it in temp<N>; the folder is passed.
    {.name = "Mystic",
     .line = Line::stdio,
     .command = "/opt/doors/velloquard/run --stdio -n %N -d /mystic/temp%N",
     .fills = {{"%N", "3"}, {"/mystic/", "{root}/mystic/"}},
     .readme = {"\n/opt/doors/velloquard/run --stdio -n %N -d /mystic/temp%N\n"},
     .shell = "/bin/sh",
     .cwd = "mystic",
     .files = {{"mystic/temp3/DOOR32.SYS", test::door32_sys(2, 1, "Mystic Caller", 60, 1, 3), 0},
               {"mystic/temp3/DOOR.SYS", fixture("doorsys-remote/DOOR.SYS"), 0},
               {"mystic/temp3/CHAIN.TXT", fixture("chain-remote/CHAIN.TXT"), 0}}},
    // ENiGMA 1/2 before its fix: comm type 2 with handle -1, io: stdio on a
    // pty, {dropFilePath}; cwd left at its default, the folder of cmd.
    {.name = "EnigmaHandleMinusOne",
     .line = Line::pty,
     .command = "/opt/doors/velloquard/run --stdio -d {dropFilePath} -n {node}",
     .fills = {{"{dropFilePath}", "{root}/enigma/drop/node4/DOOR32.SYS"}, {"{node}", "4"}},
     .readme = {"    cmd: /opt/doors/velloquard/run\n",
                R"(    args: [ "--stdio", "-d", "{dropFilePath}", "-n", "{node}" ])"},
     .cwd = "doors/velloquard",
     .files = {{"enigma/drop/node4/DOOR32.SYS",
                test::door32_sys(2, -1, "Enigma Caller", 546, 1, 4)}}},
    // ENiGMA 1/2 after it: comm type 0, handle 0, and {dropFileDir} (a folder)
    // given with -d; working folder set elsewhere.
    {.name = "EnigmaDropFileDir",
     .line = Line::pty,
     .command = "/opt/doors/velloquard/run --stdio -d {dropFileDir} -n {node}",
     .fills = {{"{dropFileDir}", "{root}/enigma/drop/node5"}, {"{node}", "5"}},
     .readme = {},
     .cwd = "enigma",
     .files = {{"enigma/drop/node5/DOOR32.SYS",
                test::door32_sys(0, 0, "Enigma Caller", 546, 1, 5)}}},
    // WWIV, Exec Mode DOOR32 (Socket): /bin/bash -c with the caller's socket
    // (%H), DOOR32.SYS (%E) in the instance temp folder.
    {.name = "WwivSocket",
     .line = Line::tcp,
     .command = "/opt/doors/velloquard/run -d %E -n %N -H %H",
     .fills = {{"%E", "{root}/wwiv/e/6/temp/DOOR32.SYS"}, {"%N", "6"}, {"%H", "{fd}"}},
     .readme = {"Filename       /opt/doors/velloquard/run -d %E -n %N -H %H\n"},
     .limit = 79,
     .shell = "/bin/bash",
     .cwd = "wwiv",
     .files = {{"wwiv/e/6/temp/DOOR32.SYS", test::door32_sys(2, 8, "Wwiv Caller", 60, 1, 6)}},
     .socket_fd = 8},
    // WWIV, Exec Mode STDIO: /bin/bash -c on a cooked 80x25 pty, while the
    // caller's socket named in DOOR32.SYS is still open in the door: --stdio
    // keeps the door off it.
    {.name = "WwivStdio",
     .line = Line::pty,
     .command = "/opt/doors/velloquard/run --stdio -d %E -n %N",
     .fills = {{"%E", "{root}/wwiv/e/7/temp/DOOR32.SYS"}, {"%N", "7"}},
     .readme = {"Filename       /opt/doors/velloquard/run --stdio -d %E -n %N\n"},
     .limit = 79,
     .shell = "/bin/bash",
     .cwd = "wwiv",
     .files = {{"wwiv/e/7/temp/DOOR32.SYS", test::door32_sys(2, 6, "Wwiv Caller", 60, 1, 7)}},
     .stray_fd = 6,
     .rows = 25},
    // Maximus, xtern_run: a pty through /bin/sh -c; four mixed-case drop
    // files in node0a (node 10, two hex digits), the folder passed.
    {.name = "MaximusXternRun",
     .line = Line::pty,
     .command = "/opt/doors/velloquard/run --stdio -d NODEDIR",
     .fills = {{"NODEDIR", "{root}/max/temp/node0a"}},
     .readme = {"\n/opt/doors/velloquard/run --stdio -d NODEDIR\n"},
     .shell = "/bin/sh",
     .cwd = "max",
     .files = maximus_files("max/temp/node0a", 0)},
    // Maximus, xtern_door32: standard I/O untouched (nothing there), the
    // socket named on DOOR32.SYS line 2 only.
    {.name = "MaximusXternDoor32",
     .line = Line::socket,
     .command = "/opt/doors/velloquard/run -d NODEDIR/door32.sys",
     .fills = {{"NODEDIR", "{root}/max/temp/node0a"}},
     .readme = {"\n/opt/doors/velloquard/run -d NODEDIR/door32.sys\n"},
     .shell = "/bin/sh",
     .cwd = "max",
     .files = maximus_files("max/temp/node0a", 5),
     .socket_fd = 5},
    // The same with the folder passed: of the four files written within one
    // second, DOOR32.SYS must be the one read, or the door would go looking
    // for the caller on the COM port the older formats name.
    {.name = "MaximusXternDoor32Folder",
     .line = Line::socket,
     .command = "/opt/doors/velloquard/run -d NODEDIR",
     .fills = {{"NODEDIR", "{root}/max/temp/node0a"}},
     .readme = {},
     .shell = "/bin/sh",
     .cwd = "max",
     .files = maximus_files("max/temp/node0a", 5),
     .socket_fd = 5},
    // Talisman: RUNDOOR runs the project's script with the node number; the
    // script writes the DOOR32.SYS and starts the door on standard I/O
    // through the start script, as the README has the sysop set it.
    {.name = "Talisman",
     .line = Line::pty,
     .command = "VELLOQUARD=/opt/doors/velloquard/run VQ_HOME=/opt/doors/velloquard " VQ_SOURCE_DIR
                "/docs/hosts/talisman-door.sh 9",
     .fills = {},
     .readme = {"\ndoor=${VELLOQUARD:-/opt/doors/velloquard/run}\n"},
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
                .fills = {},
                .readme = {},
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
