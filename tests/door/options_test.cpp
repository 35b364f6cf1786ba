// The door's command line, and how the kit starts (or refuses to start) a
// session from what it says.
#include "door/options.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "door/run.hpp"
#include "kit/od.hpp"
#include "kit/options.hpp"
#include "tests/support/door_process.hpp"

namespace vq::kit {
namespace {

using namespace std::string_literals;
using test::SocketPair;
using test::TempDir;

using door::parse_command_line;
using door::ParsedCommandLine;
using door::usage_text;
using door::version_text;

// Options as one line of text, so that a failing case shows all of them.
std::string describe(const door::DoorOptions& d) {
  // Kit options come first, then the door's own, in a fixed order, so each expected string in the
  // cases below must list its options in this order. --log shows only that it is set, not its
  // file.
  const Options& o = d.kit;
  std::string s;
  if (o.dropfile) s += "dropfile=" + *o.dropfile + " ";
  if (o.node) s += "node=" + std::to_string(*o.node) + " ";
  if (o.local) s += "local ";
  if (o.stdio) s += "stdio ";
  if (o.socket_fd) s += "socket=" + std::to_string(*o.socket_fd) + " ";
  if (o.raw) s += "raw ";
  if (o.charset == Charset::utf8) s += "utf8 ";
  if (o.charset == Charset::cp437) s += "cp437 ";
  if (o.directory) s += "directory=" + *o.directory + " ";
  if (d.featured_name) s += "featured-name=" + *d.featured_name + " ";
  if (d.featured_phone) s += "featured-phone=" + *d.featured_phone + " ";
  if (d.log) s += "log ";
  if (d.help) s += "help ";
  if (d.version) s += "version ";
  // Drops the trailing space, so a command line that sets nothing gives "".
  if (!s.empty()) s.pop_back();
  return s;
}

// Each case is parsed alone and must give no error. The forms covered are a value in the next
// argument, a value glued to a short option, and "--name=value". A value is taken as it stands
// even when it looks like an option ("-d -l" gives dropfile=-l). A repeated option keeps the last
// value ("-n 2 -n 5" gives node=5). "--charset auto" after --utf8 leaves neither charset shown.
TEST(ParseOptions, ReadsEveryOptionInEveryForm) {
  struct Case {
    std::vector<std::string> args;
    std::string options;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"-d", "drops/DOOR32.SYS"}, "dropfile=drops/DOOR32.SYS"},
      {{"--dropfile", "drops"}, "dropfile=drops"},
      {{"--dropfile=drops"}, "dropfile=drops"},
      {{"-ddrops"}, "dropfile=drops"},
      {{"--dropfile=a=b"}, "dropfile=a=b"},
      {{"-d", "-l"}, "dropfile=-l"},
      {{"-n", "3"}, "node=3"},
      {{"-n3"}, "node=3"},
      {{"--node", "3"}, "node=3"},
      {{"--node=12"}, "node=12"},
      {{"-l"}, "local"},
      {{"--local"}, "local"},
      {{"--stdio"}, "stdio"},
      {{"-H", "5"}, "socket=5"},
      {{"-H5"}, "socket=5"},
      {{"--socket", "5"}, "socket=5"},
      {{"--socket=7"}, "socket=7"},
      {{"--raw"}, "raw"},
      {{"--utf8"}, "utf8"},
      {{"--charset", "utf8"}, "utf8"},
      {{"--charset=cp437"}, "cp437"},
      {{"--charset", "auto"}, ""},
      {{"--utf8", "--charset", "auto"}, ""},
      {{"-C", "doors/list"}, "directory=doors/list"},
      {{"--directory", "doors/list"}, "directory=doors/list"},
      {{"--directory=doors/list"}, "directory=doors/list"},
      {{"-h"}, "help"},
      {{"--help"}, "help"},
      {{"-V"}, "version"},
      {{"--version"}, "version"},
      {{"-n", "2", "--stdio", "--utf8", "-d", "drops", "-H", "4", "--raw", "-C", "here"},
       "dropfile=drops node=2 stdio socket=4 raw utf8 directory=here"},
      {{"-n", "2", "-n", "5"}, "node=5"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += "[" + a + "]";
    // The brackets make empty arguments visible in a failure, e.g. "[-n][]".
    SCOPED_TRACE(line);
    const ParsedCommandLine p = parse_command_line(c.args);
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(describe(p.options), c.options);
  }
}

// Only checks that the error contains the named text, so the wording is free. For example, an
// empty node value must name "node", and "-lx" names "-l" because -l takes no value.
TEST(ParseOptions, RejectsBadCommandLinesNamingTheProblem) {
  struct Case {
    std::vector<std::string> args;
    std::string names;  // the error names this
  };
  const std::vector<Case> cases = {
      {{"-x"}, "-x"},
      {{"--bogus"}, "--bogus"},
      {{"--bogus=1"}, "--bogus"},
      {{"DOOR.SYS"}, "DOOR.SYS"},
      {{"--"}, "--"},
      {{"-d"}, "-d"},
      {{"--dropfile"}, "--dropfile"},
      {{"-l", "-n"}, "-n"},
      {{"--socket"}, "--socket"},
      {{"-C"}, "-C"},
      {{"-n", "x"}, "x"},
      {{"-n", "3x"}, "3x"},
      {{"-n", ""}, "node"},
      {{"--node=-1"}, "-1"},
      {{"-nthree"}, "three"},
      {{"-H", "five"}, "five"},
      {{"-H", "-2"}, "-2"},
      {{"--local=x"}, "--local"},
      {{"--stdio=1"}, "--stdio"},
      {{"--raw=yes"}, "--raw"},
      {{"--utf8=1"}, "--utf8"},
      {{"--charset", "latin1"}, "latin1"},
      {{"--charset"}, "--charset"},
      {{"--help=1"}, "--help"},
      {{"-lx"}, "-l"},
      {{"--stdio", "-q"}, "-q"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += "[" + a + "]";
    SCOPED_TRACE(line);
    const ParsedCommandLine p = parse_command_line(c.args);
    EXPECT_NE(p.error.find(c.names), std::string::npos) << "error: " << p.error;
  }
}

// The help is what a sysop reads at the prompt: every option the parser
// takes is in it, and it fits an 80-column terminal.
TEST(UsageText, NamesEveryOptionAndFitsEightyColumns) {
  // The help is built for the program name it is given.
  const std::string help = usage_text("velloquard");
  // Short forms are looked for with a trailing comma, so the help must write each of them that
  // way, not only somewhere in the text.
  for (const char* option : {"-d,",
                             "--dropfile",
                             "-n,",
                             "--node",
                             "-C,",
                             "--directory",
                             "--stdio",
                             "-H,",
                             "--socket",
                             "--raw",
                             "--charset",
                             "--utf8",
                             "-l,",
                             "--local",
                             "-h,",
                             "--help",
                             "-V,",
                             "--version",
                             "--featured-name NAME",
                             "--featured-phone PHONE",
                             "--log FILE"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
  // Each exit code must start a line, right-aligned in four columns and followed by two spaces: "
  // 40  " and "   0  ".
  for (const char* code : {"\n  40  ", "\n   0  ", "\n   1  ", "\n   2  ", "\n   3  ", "\n   4  ",
                           "\n   5  ", "\n  64  "}) {
    EXPECT_NE(help.find(code), std::string::npos) << code;
  }
  std::size_t start = 0;
  // A line of at most 79 characters plus its line end fits an 80-column terminal.
  for (std::size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_LE(end - start, 79u) << help.substr(start, end - start);
  }
  // The loop stops at the last line end, so start equals the size only when the text ends with
  // '\n'.
  EXPECT_EQ(start, help.size()) << "the help ends with a line end";
  // rfind at position 0 succeeds only for a prefix, so this checks that the version text starts
  // with "velloquard ".
  EXPECT_EQ(version_text().rfind("velloquard ", 0), 0u);
}

// The manual page's OPTIONS section describes every option the door's
// table has (in roff, "--" is written "\\-\\-"), and no option the door
// no longer takes.
TEST(ManPage, DescribesEveryOptionOfTheTable) {
  // VQ_SOURCE_DIR comes from the build. A missing page reads as empty, and the assert below then
  // fails.
  std::ifstream in(std::filesystem::path(VQ_SOURCE_DIR) / "docs" / "velloquard.6");
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t from = page.find("\n.SH OPTIONS\n");
  ASSERT_NE(from, std::string::npos);
  // Runs from the OPTIONS heading to the next ".SH " heading. If there is none, find gives npos
  // and substr stops at the end of the page.
  const std::string options = page.substr(from, page.find("\n.SH ", from + 1) - from);
  // The line after each .TP names the entry's options.
  std::vector<std::string> described;  // "\-\-featured\-name", ...
  // The ++at steps past the match just found, so the next search finds the following .TP. Each
  // entry is the line after the 5 characters "\n.TP\n".
  for (std::size_t at = 0; (at = options.find("\n.TP\n", at)) != std::string::npos; ++at) {
    const std::string entry = options.substr(at + 5, options.find('\n', at + 5) - at - 5);
    // Every "\-\-" in that line starts a name, which runs to the next space or double quote, or
    // else to the line's end.
    for (std::size_t d = 0; (d = entry.find("\\-\\-", d)) != std::string::npos; ++d)
      described.push_back(entry.substr(d, entry.find_first_of(" \"", d) - d));
  }
  std::vector<std::string> taken;
  // The names come without their leading dashes. For example, "featured-name" becomes
  // "\-\-featured\-name" in roff.
  for (const std::string_view name : door::long_option_names()) {
    std::string roff = "\\-\\-";
    for (const char c : name) roff += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(std::find(described.begin(), described.end(), roff), described.end())
        << "--" << name << " has no entry";
    taken.push_back(roff);
  }
  // The reverse check: any option the page describes that the table does not have fails here.
  for (const std::string& d : described)
    EXPECT_NE(std::find(taken.begin(), taken.end(), d), taken.end()) << d << " is not taken";
}

// ---------------------------------------------------------------------------
// od_init.

std::string pending(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  // The recv is non-blocking, so the loop stops at the first empty read or error. A socket with
  // nothing waiting gives "".
  while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// kit is set when a session started. code is set when od_init threw KitEnd, or when run_door
// returned.
struct Started {
  std::unique_ptr<Kit> kit;
  std::optional<int> code;
  std::string out;
  std::string err;
};

// od_init, given what the command line says, with standard output and
// error captured. Captured, standard output is no terminal either, so a
// test run from a terminal starts no sysop console on it.
Started start(const std::vector<std::string>& args, Poller& poller) {
  // A parse error is reported but does not stop the call: od_init still runs on whatever options
  // were parsed.
  const ParsedCommandLine parsed = parse_command_line(args);
  EXPECT_EQ(parsed.error, "");
  Started s;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    // The hint string given here is the text the no-drop-file test expects never to appear where
    // no one types.
    s.kit = od_init({"velloquard", parsed.options.kit, "Hint: try --local\n"}, poller);
  } catch (const KitEnd& e) {
    s.code = e.code;
  }
  s.out = testing::internal::GetCapturedStdout();
  s.err = testing::internal::GetCapturedStderr();
  return s;
}

// The exact text the sysop's message must begin with.
constexpr char kCriticalError[] = "Critical Error: Unable to read door information (drop) file.\n";

// The door's whole run, ended by its command line before the kit starts.
Started run(std::vector<std::string> args, Poller& poller) {
  // run_door reads its first argument as the program name, as main would pass it.
  args.insert(args.begin(), "velloquard");
  Started s;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  s.code = door::run_door(args, poller);
  s.out = testing::internal::GetCapturedStdout();
  s.err = testing::internal::GetCapturedStderr();
  return s;
}

// --help and -V end with 0 and their text on standard output. Command-line mistakes end with
// kExitUsage, leave standard output empty and put the trouble on standard error. No kit is ever
// made.
TEST(RunDoor, EndsAtOnceForHelpVersionAndBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out_starts;  // empty: nothing on standard output
    std::string err_has;
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, "Usage: velloquard", ""},   {{"-V"}, 0, "velloquard ", ""},
      {{"--bogus"}, kExitUsage, "", "--bogus"},   {{"-n", "x"}, kExitUsage, "", "x"},
      {{"--local=x"}, kExitUsage, "", "--local"}, {{"-d"}, kExitUsage, "", "-d"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += "[" + a + "]";
    SCOPED_TRACE(line);
    FakeClock clock;
    FakeTimePoller poller(clock);
    const Started s = run(c.args, poller);
    EXPECT_EQ(s.kit, nullptr);
    EXPECT_EQ(s.code, c.code);
    if (c.out_starts.empty()) {
      EXPECT_EQ(s.out, "");
    } else {
      EXPECT_EQ(s.out.rfind(c.out_starts, 0), 0u) << s.out;
    }
    EXPECT_NE(s.err.find(c.err_has), std::string::npos) << s.err;
    if (c.code == kExitUsage) {
      // One line that names the trouble and points at the help, not the help itself.
      EXPECT_EQ(s.err.find('\n'), s.err.size() - 1) << s.err;
      EXPECT_NE(s.err.find("try velloquard --help"), std::string::npos) << s.err;
    }
  }
}

// Without a drop file there is no session: the sysop is told, the caller
// hears nothing, and the host sees errorlevel 0.
TEST(OdInit, NoDropFileIsReportedToTheSysopOnly) {
  // stdout_is_caller is true when the caller is on a socket or --stdio was given. Standard output
  // is then not the sysop's, so the message must go to standard error instead.
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    bool stdout_is_caller;
  };
  const std::vector<Case> cases = {
      {"caller on standard I/O by default", {}, false},
      {"caller on a socket", {"-H", "SOCKET"}, true},
      {"caller on a socket, no telnet", {"-H", "SOCKET", "--raw"}, true},
      {"caller on standard I/O, said so", {"--stdio"}, true},
      {"node given", {"-n", "2"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir empty;
    SocketPair line;
    std::vector<std::string> args = {"-d", empty.path().string()};
    // "SOCKET" stands for the door end's descriptor, which is only known once the pair exists.
    for (const std::string& a : c.extra)
      args.push_back(a == "SOCKET" ? std::to_string(line.door) : a);
    FakeClock clock;
    FakeTimePoller poller(clock);
    const Started s = start(args, poller);
    EXPECT_EQ(s.kit, nullptr);
    // 0 is the errorlevel the host sees.
    EXPECT_EQ(s.code, 0);
    const std::string& sysop = c.stdout_is_caller ? s.err : s.out;
    EXPECT_EQ(sysop.rfind(kCriticalError, 0), 0u) << sysop;
    EXPECT_EQ(sysop.find("--local"), std::string::npos) << "no hint where no one types";
    if (c.stdout_is_caller) {
      EXPECT_EQ(s.out, "");
    }
    // The caller's end of the line received nothing at all.
    EXPECT_EQ(pending(line.peer), "");
  }
}

// A DOOR32.SYS as a host writes it for a telnet caller on `handle`.
void write_door32(const std::filesystem::path& dir, int handle, int minutes) {
  // The lines follow the DOOR32.SYS layout: 2 for telnet, the socket handle, the baud rate, the
  // BBS software, the user record, the real name, the alias, the security level, the minutes left,
  // the emulation and the node. The kit must take the alias, not the real name, as user_name.
  std::ofstream f(dir / "door32.sys", std::ios::binary);
  f << "2\n"
    << handle << "\n115200\nExample BBS 1.2\n17\nAino Virtanen\nFrostbyte\n50\n"
    << minutes << "\n1\n3\n";
}

TEST(OdInit, StartsOnTheCallersSocketAsTheCommandLineAndDropFileSay) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    bool handle_in_file;  // the drop file names the socket (else a closed descriptor)
    bool telnet;
    bool utf8;
  };
  const std::vector<Case> cases = {
      {"the drop file's socket speaks telnet", {"--charset=cp437"}, true, true, false},
      {"--raw: no telnet on it", {"--raw", "--charset=cp437"}, true, false, false},
      {"-H wins over the drop file", {"-H", "SOCKET", "--charset=cp437"}, false, true, false},
      {"-H with --raw", {"-H", "SOCKET", "--raw", "--charset=cp437"}, false, false, false},
      {"--utf8", {"-H", "SOCKET", "--utf8"}, false, true, true},
      {"--charset utf8", {"-H", "SOCKET", "--charset", "utf8"}, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SocketPair line;
    // Asserted closed first, so a case that names it in the file can only work when -H supplies
    // the socket.
    const int closed_fd = 987;  // no such descriptor in the test
    ASSERT_FALSE(is_open_socket(closed_fd));
    write_door32(dir.path(), c.handle_in_file ? line.door : closed_fd, 2);
    std::vector<std::string> args = {"-d", dir.path().string()};
    for (const std::string& a : c.extra)
      args.push_back(a == "SOCKET" ? std::to_string(line.door) : a);
    FakeClock clock;
    FakeTimePoller poller(clock);
    Started s = start(args, poller);
    ASSERT_NE(s.kit, nullptr) << s.out << s.err;
    Kit& kit = *s.kit;
    EXPECT_EQ(kit.user_name(), "Frostbyte");
    // The 2 minutes written in the drop file, times 60.
    EXPECT_EQ(kit.seconds_left(), 120);
    EXPECT_EQ(pending(line.peer), "");  // nothing sent before the door writes

    // IAC WILL ECHO, then a key. With telnet, the kit consumes the negotiation and answers IAC
    // DONT ECHO, so only "x" comes back as a key. With --raw, all four bytes arrive as keys and
    // nothing is sent back.
    const std::string will_echo = "\xff\xfb\x01";
    ASSERT_EQ(::send(line.peer, (will_echo + "x").data(), 4, 0), 4);
    const std::string expected_keys = c.telnet ? "x" : will_echo + "x";
    std::string keys;
    for (std::size_t i = 0; i < expected_keys.size(); ++i)
      keys += static_cast<char>(kit.od_get_key(true));
    EXPECT_EQ(keys, expected_keys);
    EXPECT_EQ(pending(line.peer), c.telnet ? "\xff\xfe\x01" : "");

    // CP437 0xC4 is a horizontal box line and 0xFF a no-break space. In UTF-8 they become U+2500
    // and U+00A0. In CP437 over telnet, 0xFF is doubled so it is not read as IAC.
    kit.od_disp_str("\xc4\xff");
    kit.flush();
    const std::string box = c.utf8 ? "\xe2\x94\x80" : "\xc4";
    const std::string ff = c.utf8 ? "\xc2\xa0" : (c.telnet ? "\xff\xff" : "\xff");
    EXPECT_EQ(pending(line.peer), box + ff);
    // Ends the session while the socket pair and directory still exist, before they are destroyed
    // at the loop's end.
    s.kit.reset();
  }
}

}  // namespace
}  // namespace vq::kit
