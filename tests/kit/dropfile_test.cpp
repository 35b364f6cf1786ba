// Drop-file readers: each example file yields the values its README lists,
// however the host ended, cut short or padded it; the lookup finds the file a
// host would have written for the node, and loading explains what went wrong.
#include "kit/dropfile.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/door_process.hpp"

namespace vq::kit {
namespace {

namespace fs = std::filesystem;

// Every example path below is relative to this folder. It is built from VQ_SOURCE_DIR, so the
// tests read the checked-in fixtures wherever the build directory is.
const fs::path kFixtures = fs::path(VQ_SOURCE_DIR) / "tests/fixtures/dropfiles";

// Reads in binary mode so CR, LF and Ctrl-Z bytes reach the readers unchanged. If the file cannot
// be opened, the EXPECT records it but an empty string is still returned, so the calling test goes
// on and fails again at the comparison.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << p;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The switch lists every enumerator and has no default, so the trailing "?" is reached only for a
// value outside them.
const char* mode_name(ScreenMode m) {
  switch (m) {
    case ScreenMode::plain:
      return "plain";
    case ScreenMode::ansi:
      return "ansi";
    case ScreenMode::avatar:
      return "avatar";
  }
  return "?";
}

// Like mode_name: readable names let comparisons print "local" or "telnet" instead of a bare enum
// number.
const char* comm_name(CommType c) {
  switch (c) {
    case CommType::local:
      return "local";
    case CommType::serial:
      return "serial";
    case CommType::telnet:
      return "telnet";
  }
  return "?";
}

// Everything a reader returns on one line, so one comparison shows all that differs.
std::string describe(const std::optional<DropInfo>& d) {
  // An absent result prints as "(nothing)". Comparing it with an expected DropInfo then shows the
  // difference instead of dereferencing an empty optional.
  if (!d) return "(nothing)";
  std::ostringstream o;
  // An unset seconds_left prints as "none", which keeps it distinct from a real 0.
  o << d->format << " user='" << d->user_name << "' location='" << d->location
    << "' node=" << d->node
    << " seconds=" << (d->seconds_left ? std::to_string(*d->seconds_left) : "none")
    << " mode=" << mode_name(d->mode) << " comm=" << comm_name(d->comm) << " handle=" << d->handle
    << " com=" << d->com_port << " speed=" << d->port_speed;
  return o.str();
}

// Dispatches on the format name held in DropInfo::format. The node is passed only to the DORINFO
// reader. An unknown name records a test failure and gives nullopt, so a typo in an expectation
// cannot pass silently.
std::optional<DropInfo> parse_as(std::string_view format, std::string_view bytes, int node = 0) {
  if (format == "DOOR32.SYS") return parse_door32(bytes);
  if (format == "DOOR.SYS") return parse_door_sys(bytes);
  if (format == "DORINFO") return parse_dorinfo(bytes, node);
  if (format == "CHAIN.TXT") return parse_chain_txt(bytes);
  if (format == "SFDOORS.DAT") return parse_sfdoors(bytes);
  if (format == "CALLINFO.BBS") return parse_callinfo(bytes);
  ADD_FAILURE() << "no reader for " << format;
  return std::nullopt;
}

// The fixtures end lines with CR LF or LF; this is enough to take them apart.
std::vector<std::string> split(std::string_view bytes) {
  // Everything from the first Ctrl-Z on is dropped. When there is none, find gives npos and
  // substr(0, npos) keeps the whole string.
  bytes = bytes.substr(0, bytes.find('\x1a'));
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final newline adds no empty line: for "a\r\n", start becomes 3, which equals the size, and
  // the loop ends. So "a\r\n" gives {"a"} and "a\r\nb" gives {"a","b"}.
  while (start < bytes.size()) {
    const std::size_t end = bytes.find('\n', start);
    // When no newline is left, npos as the length takes the rest of the text as the last line.
    std::string_view line = bytes.substr(start, end == bytes.npos ? end : end - start);
    // Only one trailing CR is removed per line, and a CR alone never splits a line. That is enough
    // for fixtures written with CR LF or LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == bytes.npos) break;
    start = end + 1;
  }
  return lines;
}

std::string join(const std::vector<std::string>& lines, std::string_view eol) {
  std::string out;
  // Every line gets eol, the last one included, so join(split(x), "\r\n") always ends with a line
  // terminator.
  for (const auto& line : lines) (out += line) += eol;
  return out;
}

// Replaces line n (1-based) with text, growing the file when needed. A value
// containing "\r\n" inserts lines, which is how writer bugs that add a line
// are modelled.
using Edits = std::map<int, std::string>;
std::string edit(std::string_view bytes, const Edits& edits) {
  auto lines = split(bytes);
  for (const auto& [n, text] : edits) {
    if (lines.size() < static_cast<std::size_t>(n)) lines.resize(static_cast<std::size_t>(n));
    lines[static_cast<std::size_t>(n) - 1] = text;
  }
  // The result always uses CR LF, whatever endings the fixture had on disk.
  return join(lines, "\r\n");
}

// ---------------------------------------------------------------- the examples

struct Example {
  // A path relative to kFixtures; example() looks entries up by this exact string.
  const char* file;  // under the fixture folder
  // Passed to load_drop_file in the examples test, both for the file and for its folder.
  int node_asked;    // node given to the lookup, as a host's command line would
  // The complete expected result. Its format field also selects the reader in parse_example.
  DropInfo want;
};

// Builds a DropInfo from positional arguments, in the same order describe prints them, so each
// table row reads like a describe line.
DropInfo info(const char* format, const char* user, const char* location, int node,
              std::optional<long> seconds, ScreenMode mode, CommType comm, int handle, int com_port,
              long port_speed) {
  DropInfo d;
  d.format = format;
  d.user_name = user;
  d.location = location;
  d.node = node;
  d.seconds_left = seconds;
  d.mode = mode;
  d.comm = comm;
  d.handle = handle;
  d.com_port = com_port;
  d.port_speed = port_speed;
  return d;
}

using SM = ScreenMode;
using CT = CommType;

// A function-local static, built once on first use. The references that example() returns into it
// stay valid for the whole test run.
const std::vector<Example>& examples() {
  static const std::vector<Example> all = {
      {"doorsys-remote/DOOR.SYS", 3,
       info("DOOR.SYS", "Frostbyte", "Oulu, Finland", 3, 2700, SM::ansi, CT::serial, -1, 2,
            115200)},
      // NG with "ANSI usable" set; both time lines at their 16-bit caps, the
      // seconds line taken as written.
      {"doorsys-local/DOOR.SYS", 1,
       info("DOOR.SYS", "Pekka Lahti", "Oulu, Finland", 1, 32767, SM::ansi, CT::local, -1, 0,
            38400)},
      // Line 5 is the old "locked at 19200" flag, N: the port runs at the caller's 2400.
      {"doorsys-short/door.sys", 2,
       info("DOOR.SYS", "RAY MORGAN", "LEWISTON, ME", 2, 1800, SM::plain, CT::serial, -1, 1, 2400)},
      {"door32-telnet/door32.sys", 3,
       info("DOOR32.SYS", "Frostbyte", "", 3, 2700, SM::ansi, CT::telnet, 5, 0, 115200)},
      {"door32-local/DOOR32.SYS", 1,
       info("DOOR32.SYS", "Sysop", "", 1, 546 * 60, SM::plain, CT::local, 0, 0, 38400)},
      {"dorinfo-remote/DORINFO3.DEF", 3,
       info("DORINFO", "Aino Virtanen", "D\x81sseldorf, DE", 3, 2700, SM::ansi, CT::serial, -1, 1,
            38400)},
      {"dorinfo-local/DORINFO1.DEF", 1,
       info("DORINFO", "FROSTBYTE", "", 1, 3600, SM::ansi, CT::local, -1, 0, 0)},
      // The folder also holds EXITINFO.BBS, which the lookup passes over.
      {"exitinfo-ra2/DORINFO1.DEF", 1,
       info("DORINFO", "Tomas Brandt", "Tartu, Estonia", 1, 38 * 60, SM::ansi, CT::serial, -1, 1,
            38400)},
      {"chain-remote/CHAIN.TXT", 0,
       info("CHAIN.TXT", "Frostbyte", "", 0, 2700, SM::ansi, CT::serial, -1, 1, 38400)},
      {"chain-local/chain.txt", 0,
       info("CHAIN.TXT", "SYSOP", "", 0, 3600, SM::plain, CT::local, -1, 0, 0)},
      {"sfdoors-remote/SFDOORS.DAT", 3,
       info("SFDOORS.DAT", "Aino Virtanen", "Oulu, Finland", 3, 2700, SM::ansi, CT::serial, -1, 2,
            38400)},
      {"sfdoors-local/SFDOORS.DAT", 1,
       info("SFDOORS.DAT", "Pekka Lahti", "Oulu, Finland", 1, 7200, SM::plain, CT::local, -1, 0,
            38400)},
      {"callinfo-remote/CALLINFO.BBS", 3,
       info("CALLINFO.BBS", "Aino Virtanen", "Oulu, Finland", 3, 2700, SM::ansi, CT::serial, -1, 1,
            19200)},
      {"callinfo-local/CALLINFO.BBS", 1,
       info("CALLINFO.BBS", "Pekka Lahti", "Oulu, Finland", 1, 7200, SM::plain, CT::local, -1, 0,
            38400)},
  };
  // Callers iterate this vector in declaration order, so traces of failures follow the table
  // above.
  return all;
}

// Lookup is an exact string match on the fixture path. A misspelt path throws, and gtest reports
// that as an uncaught exception in the test that asked.
const Example& example(std::string_view file) {
  for (const auto& e : examples()) {
    if (file == e.file) return e;
  }
  throw std::invalid_argument("no example " + std::string(file));
}

// Passes the expected node rather than node_asked. For DORINFO the node does not come from the
// content, so this keeps the reader's node equal to the expectation.
std::optional<DropInfo> parse_example(const Example& e, std::string_view bytes) {
  return parse_as(e.want.format, bytes, e.want.node);
}

// Each example is loaded twice: by its own path and by its folder. The folder lookup must land on
// exactly that file (the path is compared as a string, so the case of the name counts) and give
// identical values.
TEST(DropFileExamples, EachYieldsWhatItsReadmeLists) {
  for (const auto& e : examples()) {
    SCOPED_TRACE(e.file);
    const fs::path file = kFixtures / e.file;
    const DropLoad by_file = load_drop_file(file, e.node_asked);
    EXPECT_EQ(by_file.error, "");
    EXPECT_EQ(describe(by_file.info), describe(e.want));
    const DropLoad by_folder = load_drop_file(file.parent_path(), e.node_asked);
    EXPECT_EQ(by_folder.path.string(), file.string());
    EXPECT_EQ(describe(by_folder.info), describe(e.want));
  }
}

// Hosts disagree on line endings and on what follows the last line; none of
// that may change a single value.
TEST(DropFileExamples, LineEndingsAndPaddingChangeNothing) {
  // One way a host might write the same values back out, named for the trace.
  struct Variant {
    const char* name;
    std::function<std::string(const std::vector<std::string>&)> make;
  };
  // Each variant receives the bare values, so it decides alone how lines end and what follows the
  // last one.
  const std::vector<Variant> variants = {
      {"CR LF", [](const auto& l) { return join(l, "\r\n"); }},
      {"LF", [](const auto& l) { return join(l, "\n"); }},
      {"lone CR", [](const auto& l) { return join(l, "\r"); }},
      {"CR CR LF", [](const auto& l) { return join(l, "\r\r\n"); }},
      {"last line unterminated",
       [](const auto& l) {
         // All trailing CR LF pairs are stripped, so the last value has no terminator at all.
         std::string s = join(l, "\r\n");
         while (s.ends_with("\r\n")) s.resize(s.size() - 2);
         return s;
       }},
      {"Ctrl-Z right after the last value",
       [](const auto& l) {
         // The same stripping, so the Ctrl-Z follows the last value with no line end before it.
         std::string s = join(l, "\r\n");
         while (s.ends_with("\r\n")) s.resize(s.size() - 2);
         // The Ctrl-Z is the very last byte; the reader must not treat it as part of the value.
         return s + "\x1a";
       }},
      {"Ctrl-Z and junk after it",
       [](const auto& l) {
         // Here a CR LF comes before the Ctrl-Z, and the junk comes after it, so the reader has to
         // stop at that byte.
         std::string s = join(l, "\r\n") + "\x1a";
         // Sixty junk lines make any fixture far longer than its format, so a reader that ignored
         // the Ctrl-Z would see values on lines it does use.
         for (int i = 0; i < 60; ++i) s += "JUNK\r\n";
         return s;
       }},
      {"empty lines after the end", [](const auto& l) { return join(l, "\n") + "\n\n \n\t\n"; }},
      {"byte-order mark", [](const auto& l) { return "\xEF\xBB\xBF" + join(l, "\r\n"); }},
      {"blanks around every value",
       [](const auto& l) {
         // Every line becomes space, tab, value, two spaces. The readers must trim both ends for
         // the values to stay equal.
         std::vector<std::string> padded;
         for (const auto& line : l) padded.push_back(" \t" + line + "  ");
         return join(padded, "\r\n");
       }},
  };
  for (const auto& e : examples()) {
    // split has already removed the fixture's own line endings and anything after a Ctrl-Z, so
    // every variant rebuilds the file from clean values.
    const auto lines = split(slurp(kFixtures / e.file));
    for (const auto& v : variants) {
      SCOPED_TRACE(std::string(e.file) + ", " + v.name);
      // parse_example is used, not load_drop_file, so only the reader is exercised, not the lookup
      // or the file system.
      EXPECT_EQ(describe(parse_example(e, v.make(lines))), describe(e.want));
    }
  }
}

// A file cut short must never fail the reader or be read past its end, but
// it is only usable once it reaches the line with the user's name.
TEST(DropFileExamples, CutShortFilesAreUsableOnceTheNameLineIsThere) {
  // The 1-based line holding the user's name in each format, as this test requires. For example, a
  // DOOR.SYS cut to 9 lines must give nullopt, and cut to 10 lines a value.
  const std::map<std::string, std::size_t> name_line = {
      {"DOOR32.SYS", 6}, {"DOOR.SYS", 10},   {"DORINFO", 7},
      {"CHAIN.TXT", 3},  {"SFDOORS.DAT", 2}, {"CALLINFO.BBS", 1},
  };
  for (const auto& e : examples()) {
    const auto lines = split(slurp(kFixtures / e.file));
    // keep runs from 0, which is an empty input, up to the whole file inclusive.
    for (std::size_t keep = 0; keep <= lines.size(); ++keep) {
      SCOPED_TRACE(std::string(e.file) + " cut to " + std::to_string(keep) + " lines");
      // The cast to long gives the iterator arithmetic a signed offset, which the iterator's
      // difference type expects.
      const std::vector<std::string> cut(lines.begin(), lines.begin() + static_cast<long>(keep));
      const auto got = parse_example(e, join(cut, "\r\n"));
      // On failure, describe(got) shows what the reader wrongly returned for a file that was too
      // short.
      EXPECT_EQ(got.has_value(), keep >= name_line.at(e.want.format)) << describe(got);
    }
  }
}

// Lines a host adds, leaves out or mis-writes where the reader does not need
// them must leave every value as it was.
TEST(DropFileExamples, UnneededOrMisplacedLinesChangeNothing) {
  // One change to a fixture and the file it applies to. The expected values are that example's
  // unchanged want.
  struct Case {
    const char* name;
    const char* file;
    std::function<std::string(std::string)> change;
  };
  // The change truncates to n lines. Because resize grows too, a shorter file would be padded with
  // empty lines instead.
  auto keep = [](std::size_t n) {
    return [n](std::string bytes) {
      auto lines = split(bytes);
      lines.resize(n);
      return join(lines, "\r\n");
    };
  };
  // Appends raw bytes after the fixture exactly as it is on disk, keeping its own line endings.
  auto append = [](std::string more) { return [more](std::string bytes) { return bytes + more; }; };
  const std::vector<Case> cases = {
      {"DORINFO without the serial-driver line", "dorinfo-remote/DORINFO3.DEF", keep(12)},
      {"CHAIN.TXT with the five extra lines of 37", "chain-remote/CHAIN.TXT",
       append("N\r\nN\r\nN\r\n0\r\n0\r\n")},
      {"CHAIN.TXT from a 30-line writer, port rate on line 20", "chain-remote/CHAIN.TXT",
       [keep](std::string bytes) {
         return edit(keep(30)(bytes), {{20, "38400"}});
       }},
      {"CHAIN.TXT with a log-file line at 20 moving the rest down", "chain-remote/CHAIN.TXT",
       [](std::string bytes) {
         return edit(bytes, {{20, "BBS.LOG\r\n33600"}});
       }},
      {"CALLINFO.BBS with speed codes written three times", "callinfo-remote/CALLINFO.BBS",
       [](std::string bytes) {
         return edit(bytes, {{2, "4\r\n4\r\n4"}});
       }},
      {"DOOR32.SYS with lines after the eleventh", "door32-local/DOOR32.SYS",
       append("\r\nextra\r\n99\r\n")},
      {"DOOR.SYS with lines after the 52nd", "doorsys-remote/DOOR.SYS", append("COM9:\r\n0\r\n")},
      {"SFDOORS.DAT with lines after the 32nd", "sfdoors-remote/SFDOORS.DAT",
       append("FALSE\r\n0\r\n")},
      {"CALLINFO.BBS with lines after the 36th", "callinfo-remote/CALLINFO.BBS",
       append("LOCAL\r\nCOM0\r\n")},
  };
  // Each changed file must describe exactly like the untouched example.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Example& e = example(c.file);
    // The change gets the fixture bytes as read from disk, so original endings survive unless the
    // change re-joins them.
    EXPECT_EQ(describe(parse_example(e, c.change(slurp(kFixtures / e.file)))), describe(e.want));
  }
}

// ---------------------------------------------------------------- single fields

// One line (or a few) of an example file changed, and what must come out.
struct Tweak {
  // A fixture path, looked up through example().
  const char* file;
  // Keys are 1-based line numbers, applied through edit() with its growing and shifting rules.
  Edits edits;
};

// edit() re-joins the whole file with CR LF, so every tweaked input has CR LF endings whatever the
// fixture used.
std::optional<DropInfo> read_tweaked(const Tweak& t) {
  const Example& e = example(t.file);
  return parse_example(e, edit(slurp(kFixtures / e.file), t.edits));
}

std::string trace(const Tweak& t) {
  std::string s = t.file;
  for (const auto& [n, text] : t.edits) s += " line " + std::to_string(n) + "='" + text + "'";
  return s;
}

// One remote example per format is the base for the field tweaks below. A tweak changes one or two
// lines and leaves the rest as written.
constexpr const char* kDoorSys = "doorsys-remote/DOOR.SYS";
constexpr const char* kDoor32 = "door32-telnet/door32.sys";
constexpr const char* kDorinfo = "dorinfo-remote/DORINFO3.DEF";
constexpr const char* kChain = "chain-remote/CHAIN.TXT";
constexpr const char* kSfdoors = "sfdoors-remote/SFDOORS.DAT";
constexpr const char* kCallinfo = "callinfo-remote/CALLINFO.BBS";

TEST(DropFileFields, LocalOrRemoteAndWhichPort) {
  struct Case {
    Tweak tweak;
    CommType comm;
    int com_port;
    int handle;
  };
  const std::vector<Case> cases = {
      {{kDoorSys, {{1, "COM0:"}}}, CT::local, 0, -1},
      {{kDoorSys, {{1, "COM0"}}}, CT::local, 0, -1},
      {{kDoorSys, {{1, "0"}}}, CT::local, 0, -1},
      {{kDoorSys, {{2, "0"}}}, CT::local, 0, -1},
      {{kDoorSys, {{2, "LOCAL"}}}, CT::local, 0, -1},
      {{kDoorSys, {{1, "com3:"}}}, CT::serial, 3, -1},
      {{kDoorSys, {{1, "COM1"}}}, CT::serial, 1, -1},
      {{kDoorSys, {{2, "TCP"}}}, CT::serial, 2, -1},  // text in a speed line is not "local"
      {{kDoorSys, {{1, ""}}}, CT::serial, 0, -1},     // an unreadable port stays remote
      {{kDorinfo, {{4, "COM0"}}}, CT::local, 0, -1},
      {{kDorinfo, {{4, "0"}}}, CT::local, 0, -1},
      {{kDorinfo, {{5, "0 BAUD,N,8,1"}}}, CT::local, 0, -1},
      {{kDorinfo, {{4, "COM2:"}}}, CT::serial, 2, -1},
      {{kChain, {{15, "0"}}}, CT::local, 0, -1},
      {{kChain, {{20, "KB"}}}, CT::local, 0, -1},
      {{kSfdoors, {{5, "0"}}}, CT::local, 0, -1},
      {{kSfdoors, {{6, "4"}}}, CT::serial, 4, -1},
      {{kCallinfo, {{2, "5"}}}, CT::local, 0, -1},
      {{kCallinfo, {{28, "LOCAL"}}}, CT::local, 0, -1},
      {{kCallinfo, {{29, "COM0"}}}, CT::local, 0, -1},
      {{kCallinfo, {{2, "7"}}}, CT::serial, 1, -1},  // unknown speed code: remote
      {{kDoor32, {{1, "0"}, {2, "0"}}}, CT::local, 0, 0},
      {{kDoor32, {{1, "0"}, {2, "-1"}}}, CT::local, 0, -1},
      {{kDoor32, {{1, "2"}, {2, "-1"}}}, CT::telnet, 0, -1},
      {{kDoor32, {{1, "1"}, {2, "4"}}}, CT::serial, 0, 4},
      {{kDoor32, {{1, "7"}}}, CT::local, 0, 5},  // unknown type: standard I/O
      {{kDoor32, {{2, "x"}}}, CT::telnet, 0, -1},
  };
  // Every tweaked file must still parse; ASSERT stops the row before dereferencing an empty
  // result.
  for (const auto& c : cases) {
    SCOPED_TRACE(trace(c.tweak));
    const auto got = read_tweaked(c.tweak);
    ASSERT_TRUE(got.has_value());
    // Comparing names rather than enum values makes a failure print "local" against "serial".
    EXPECT_EQ(comm_name(got->comm), std::string(comm_name(c.comm)));
    EXPECT_EQ(got->com_port, c.com_port);
    EXPECT_EQ(got->handle, c.handle);
  }
}

// Covers whole and fractional numbers, units, caps, and which line wins when two lines give the
// time.
TEST(DropFileFields, SecondsLeft) {
  struct Case {
    Tweak tweak;
    std::optional<long> seconds;
  };
  const std::vector<Case> cases = {
      {{kChain, {{16, "2700"}}}, 2700},
      {{kChain, {{16, "2700.99"}}}, 2700},  // never rounded up
      {{kChain, {{16, "32767.00"}}}, 32767},
      {{kChain, {{16, "-60.00"}}}, -60},  // kept as written; clamping happens later
      {{kChain, {{16, "lots"}}}, std::nullopt},
      {{kChain, {{16, "99999999999999999999999"}}}, std::nullopt},
      // DOOR.SYS: seconds (18) and minutes (19).
      {{kDoorSys, {{18, "2730"}, {19, "45"}}}, 2730},
      {{kDoorSys, {{18, "32767"}, {19, "546"}}}, 32767},
      {{kDoorSys, {{18, ""}, {19, "45"}}}, 2700},
      {{kDoorSys, {{18, "soon"}, {19, "45"}}}, 2700},
      {{kDoorSys, {{18, "-1"}, {19, "45"}}}, 2700},
      {{kDoorSys, {{18, "0"}, {19, "45"}}}, 2700},
      {{kDoorSys, {{18, "32767"}, {19, "600"}}}, 36000},  // seconds capped, minutes not
      {{kDoorSys, {{18, "40000"}, {19, "546"}}}, 40000},  // minutes capped, seconds not
      {{kDoorSys, {{18, "1200"}, {19, "45"}}}, 1200},     // disagreeing: the smaller
      {{kDoorSys, {{18, "3600"}, {19, "45"}}}, 2700},
      {{kDoorSys, {{18, "2700"}, {19, ""}}}, 2700},
      {{kDoorSys, {{18, ""}, {19, ""}}}, std::nullopt},
      // DOOR32.SYS line 9: minutes, unless too large to be minutes.
      {{kDoor32, {{9, "546"}}}, 32760},
      {{kDoor32, {{9, "1440"}}}, 86400},
      {{kDoor32, {{9, "1441"}}}, 1441},
      {{kDoor32, {{9, "2700"}}}, 2700},
      {{kDoor32, {{9, "0"}}}, 0},
      {{kDoor32, {{9, "-"}}}, std::nullopt},
      {{kDorinfo, {{12, "546"}}}, 32760},
      {{kDorinfo, {{12, "45.00"}}}, 2700},
      {{kDorinfo, {{12, ""}}}, std::nullopt},
      {{kSfdoors, {{7, "+90"}}}, 5400},
      {{kCallinfo, {{5, "n/a"}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(trace(c.tweak));
    const auto got = read_tweaked(c.tweak);
    ASSERT_TRUE(got.has_value());
    // The optionals are compared directly, so nullopt and 0 stay different expectations.
    EXPECT_EQ(got->seconds_left, c.seconds);
  }
}

// Checks which line supplies the port rate, and the fallbacks when that line is missing or holds
// text.
TEST(DropFileFields, PortSpeed) {
  struct Case {
    Tweak tweak;
    long speed;
  };
  const std::vector<Case> cases = {
      {{kDoorSys, {{5, "Y"}}}, 19200},  // oldest form: "locked at 19200"
      {{kDoorSys, {{5, "N"}}}, 115200},
      {{kDoorSys, {{2, "2400"}, {5, "57600"}}}, 57600},
      {{kDoorSys, {{2, "2400"}, {5, "TCP"}}}, 2400},
      {{kDoorSys, {{2, "TCP"}, {5, "N"}}}, 0},
      {{kDorinfo, {{5, "19200"}}}, 19200},
      {{kDorinfo, {{5, "57600,N,8,1"}}}, 57600},
      {{kChain, {{31, ""}}}, 33600},
      {{kSfdoors, {{5, "2400"}, {20, "0"}}}, 2400},
      {{kCallinfo, {{2, "1"}, {31, ""}}}, 300},
      {{kCallinfo, {{2, "7"}, {31, ""}}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(trace(c.tweak));
    const auto got = read_tweaked(c.tweak);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->port_speed, c.speed);
  }
}

// Checks how each format's graphics line, with any companion line, maps to plain, ansi or avatar.
TEST(DropFileFields, ScreenMode) {
  struct Case {
    Tweak tweak;
    ScreenMode mode;
  };
  const std::vector<Case> cases = {
      {{kDoorSys, {{20, "gr"}}}, SM::ansi},
      {{kDoorSys, {{20, "NG"}, {39, "N"}}}, SM::plain},
      {{kDoorSys, {{20, "NG"}, {39, "y"}}}, SM::ansi},
      {{kDoorSys, {{20, "7E"}, {39, "Y"}}}, SM::plain},
      {{kDoorSys, {{20, "RIP"}}}, SM::ansi},
      {{kDoorSys, {{20, ""}}}, SM::plain},
      {{kDoorSys, {{20, "XX"}, {21, "0"}}}, SM::plain},
      {{kDoorSys, {{21, "50"}}}, SM::ansi},
      {{kDoorSys, {{21, "9999"}}}, SM::ansi},
      {{kDorinfo, {{10, "0"}}}, SM::plain},
      {{kDorinfo, {{10, "2"}}}, SM::ansi},
      {{kDorinfo, {{10, "3"}}}, SM::plain},
      {{kDoor32, {{10, "0"}}}, SM::plain},
      {{kDoor32, {{10, "2"}}}, SM::avatar},
      {{kDoor32, {{10, "3"}}}, SM::ansi},
      {{kDoor32, {{10, "4"}}}, SM::ansi},
      {{kDoor32, {{10, "9"}}}, SM::plain},
      {{kDoor32, {{10, ""}}}, SM::plain},
      {{kChain, {{14, "0"}, {10, "43"}}}, SM::plain},
      {{kSfdoors, {{10, "false"}}}, SM::plain},
      {{kSfdoors, {{10, "true"}}}, SM::ansi},
      {{kCallinfo, {{6, "MONO"}, {23, "-1"}}}, SM::plain},
      {{kCallinfo, {{6, "color"}}}, SM::ansi},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(trace(c.tweak));
    const auto got = read_tweaked(c.tweak);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(mode_name(got->mode), std::string(mode_name(c.mode)));
  }
}

// Checks which lines form the shown name and place, and what happens when they are empty or blank.
TEST(DropFileFields, DisplayNameAndLocation) {
  struct Case {
    Tweak tweak;
    const char* user;
    const char* location;
  };
  const std::vector<Case> cases = {
      {{kDorinfo, {{7, "AINO"}, {8, "VIRTANEN"}}}, "AINO VIRTANEN", "D\x81sseldorf, DE"},
      {{kDorinfo, {{7, "Frostbyte"}, {8, "Frostbyte"}}}, "Frostbyte", "D\x81sseldorf, DE"},
      {{kDorinfo, {{7, "Mary"}, {8, "Ann Smith"}, {9, ""}}}, "Mary Ann Smith", ""},
      {{kDorinfo, {{7, ""}, {8, "Virtanen"}}}, "Virtanen", "D\x81sseldorf, DE"},
      {{kDoorSys, {{36, ""}}}, "Aino Virtanen", "Oulu, Finland"},
      {{kDoorSys, {{36, "  \t"}, {11, ", "}}}, "Aino Virtanen", ""},
      {{kDoorSys, {{10, ""}, {36, ""}}}, "", "Oulu, Finland"},  // empty, but the file lines up
      {{kDoor32, {{7, ""}}}, "Aino Virtanen", ""},
      {{kChain, {{2, ""}}}, "Aino Virtanen", ""},
      {{kSfdoors, {{2, ""}}}, "Aino", "Oulu, Finland"},
      {{kCallinfo, {{3, " "}}}, "Aino Virtanen", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(trace(c.tweak));
    const auto got = read_tweaked(c.tweak);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->user_name, c.user);
    EXPECT_EQ(got->location, c.location);
  }
}

// Names and places reach the sysop's console: control bytes in them become
// "?" in every format, whatever line they come from.
TEST(DropFileFields, ControlBytesInTextBecomeQuestionMarks) {
  // Each byte below 32, and the byte 127, becomes one "?" while every other byte is kept, so shown
  // has the same length as hostile.
  const std::string hostile = "Bob \x1b]2;t\x07\x1b[2J\x7f\x01";
  const std::string shown = "Bob ?]2;t??[2J??";
  struct Case {
    Tweak tweak;
    // Selects which field the edited line must appear in.
    bool name;  // the edited line is the name (else the location)
  };
  const std::vector<Case> cases = {
      {{kDoor32, {{7, hostile}}}, true},    {{kDoorSys, {{36, hostile}}}, true},
      {{kDoorSys, {{11, hostile}}}, false}, {{kDorinfo, {{7, hostile}, {8, ""}}}, true},
      {{kDorinfo, {{9, hostile}}}, false},  {{kChain, {{2, hostile}}}, true},
      {{kSfdoors, {{2, hostile}}}, true},   {{kSfdoors, {{32, hostile}}}, false},
      {{kCallinfo, {{1, hostile}}}, true},  {{kCallinfo, {{3, hostile}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(trace(c.tweak));
    const auto got = read_tweaked(c.tweak);
    ASSERT_TRUE(got.has_value());
    // The edited line must come out as shown, in the field it belongs to.
    EXPECT_EQ(c.name ? got->user_name : got->location, shown);
    // Both fields are scanned whichever line was edited, so no control byte may survive in either
    // of them.
    for (const std::string* text : {&got->user_name, &got->location})
      for (const char ch : *text) {
        const auto b = static_cast<unsigned char>(ch);
        EXPECT_FALSE(b < 32 || b == 127) << testing::PrintToString(*text);
      }
  }
}

TEST(DropFileFields, Door32WithoutACommTypeIsUnusable) {
  for (const char* type : {"", "TELNET", "2x"}) {
    SCOPED_TRACE(std::string("line 1='") + type + "'");
    const auto got = read_tweaked({kDoor32, {{1, type}}});
    EXPECT_FALSE(got.has_value()) << describe(got);
  }
}

// Covers node numbers derived from DORINFO file names alone.
TEST(DropFileNames, DorinfoNodeFromName) {
  // A single character after DORINFO before ".DEF": digits 1 to 9 give themselves, 0 gives 10, and
  // A to Z in either case give 11 to 36. "DORINFO.12" takes the extension as the node. Any folder
  // part is ignored. Two digits, a symbol, another extension or "DORINFO.0" give 0.
  const std::vector<std::pair<const char*, int>> cases = {
      {"DORINFO1.DEF", 1},
      {"dorinfo9.def", 9},
      {"DORINFO0.DEF", 10},
      {"DORINFOA.DEF", 11},
      {"DORINFOa.DEF", 11},
      {"DORINFOZ.DEF", 36},
      {"DORINFO.12", 12},
      {"nodes/3/DORINFO3.DEF", 3},
      {"DORINFO.DEF", 0},
      {"DORINFO10.DEF", 0},
      {"DORINFO1.TXT", 0},
      {"DORINFO!.DEF", 0},
      {"DORINFO.0", 0},
      {"DOOR.SYS", 0},
      {"", 0},
  };
  for (const auto& [name, node] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(dorinfo_node_from_name(name), node);
  }
}

// ---------------------------------------------------------------- finding and loading

// Writes each file with its modification time `age` seconds in the past; a
// name ending in "/" is made a folder instead.
struct FileEntry {
  // A name ending in "/" becomes a folder.
  std::string name;
  // Seconds before the moment populate starts.
  int age = 0;
};

// Every file gets the same three bytes. Only names, kinds and times differ, since the lookup does
// not parse content.
void populate(const test::TempDir& dir, const std::vector<FileEntry>& files) {
  // One clock reading for all files, so entries with equal ages get equal modification times.
  const auto now = fs::file_time_type::clock::now();
  for (const auto& f : files) {
    if (f.name.ends_with('/')) {
      // Folders get no time set; they exist only to be passed over.
      fs::create_directory(dir.path() / f.name);
      continue;
    }
    const fs::path p = dir.write(f.name, "x\r\n");
    fs::last_write_time(p, now - std::chrono::seconds(f.age));
  }
}

// pick_drop_file gets an in-memory listing, so these rows test the choice without touching the
// disk.
TEST(DropFileLookup, PicksTheFileTheHostWroteForTheNode) {
  struct Case {
    std::vector<FileEntry> files;
    int node;
    const char* want;  // "" when nothing should be found
  };
  // Rules shown here: the newest file wins across formats, but the DORINFO file for the node asked
  // wins even when it is older (DORINFO3 at 60 seconds beats DORINFO1 at 0 for node 3). DORINFO1
  // serves a node without its own file; DORINFO2 does not. Equal times fall back to the format
  // order.
  const std::vector<Case> cases = {
      {{{"door.sys"}}, 1, "door.sys"},
      {{{"Door32.Sys"}}, 1, "Door32.Sys"},
      {{{"chain.TXT"}}, 1, "chain.TXT"},
      {{{"sfdoors.dat"}}, 1, "sfdoors.dat"},
      {{{"CallInfo.bbs"}}, 1, "CallInfo.bbs"},
      {{{"DOOR.SYS", 60}, {"door32.sys", 0}}, 1, "door32.sys"},
      {{{"DOOR.SYS", 0}, {"door32.sys", 60}}, 1, "DOOR.SYS"},
      {{{"DORINFO1.DEF", 0}, {"DOOR.SYS", 60}}, 1, "DORINFO1.DEF"},
      {{{"DORINFO3.DEF", 60}, {"DORINFO1.DEF", 0}}, 3, "DORINFO3.DEF"},
      {{{"DORINFO1.DEF"}}, 3, "DORINFO1.DEF"},
      {{{"DORINFO2.DEF"}}, 3, ""},
      {{{"DORINFO1.DEF"}}, 0, "DORINFO1.DEF"},
      {{{"DORINFO0.DEF"}}, 10, "DORINFO0.DEF"},
      {{{"DORINFOA.DEF"}}, 10, "DORINFOA.DEF"},  // one-hex-digit naming
      {{{"DORINFOA.DEF", 60}, {"DORINFOB.DEF", 0}}, 11, "DORINFOA.DEF"},
      {{{"dorinfoa.def"}}, 11, "dorinfoa.def"},
      {{{"DORINFO.12"}}, 12, "DORINFO.12"},
      {{}, 1, ""},
      {{{"EXITINFO.BBS"}, {"README.TXT"}, {"DOOR.SYS.BAK"}}, 1, ""},
      // Written in the same second: the format listed first wins.
      {{{"DOOR.SYS", 0}, {"door32.sys", 0}, {"CHAIN.TXT", 0}}, 1, "door32.sys"},
      {{{"CALLINFO.BBS", 0}, {"DORINFO1.DEF", 0}}, 1, "DORINFO1.DEF"},
  };
  for (const auto& c : cases) {
    std::string files;
    for (const auto& f : c.files) files += f.name + "(" + std::to_string(f.age) + "s) ";
    SCOPED_TRACE(files + "node " + std::to_string(c.node));
    std::vector<ListedFile> listing;
    // Times are 1,000,000 minus the age, so a larger age is older. Only the common base matters,
    // not its value.
    for (const auto& f : c.files) listing.push_back({f.name, 1'000'000 - f.age});
    // value_or("") lets "nothing found" compare against the empty expectation.
    EXPECT_EQ(pick_drop_file(listing, c.node).value_or(""), c.want);
  }
}

// The folder as it is on disk: only its regular files count, by their age.
TEST(DropFileLookup, LoadsTheNewestRegularFileOfAFolder) {
  // Here the files really exist, so the test also covers reading the folder and checking each
  // entry's kind.
  struct Case {
    std::vector<FileEntry> files;
    const char* want;  // "" when nothing should be found
  };
  // A folder named like a drop file is skipped. When only a folder matches, nothing is found.
  const std::vector<Case> cases = {
      {{{"DOOR.SYS", 60}, {"door32.sys", 0}}, "door32.sys"},
      {{{"DOOR.SYS", 0}, {"door32.sys", 60}}, "DOOR.SYS"},
      {{{"DOOR.SYS/"}}, ""},
      {{{"DOOR32.SYS/"}, {"CHAIN.TXT", 60}}, "CHAIN.TXT"},
  };
  for (const auto& c : cases) {
    std::string files;
    for (const auto& f : c.files) files += f.name + "(" + std::to_string(f.age) + "s) ";
    SCOPED_TRACE(files);
    // A fresh folder for each row, so files from one row never affect the next.
    const test::TempDir dir;
    populate(dir, c.files);
    const DropLoad got = load_drop_file(dir.path(), 1);
    // Only the file name is compared, since the temporary folder's path differs on every run.
    EXPECT_EQ(got.path.empty() ? "" : got.path.filename().string(), c.want);
    // An empty expected name means the lookup found nothing, and the message must name the folder
    // that was searched.
    if (*c.want == '\0') {
      EXPECT_EQ(got.error, "no drop file found in " + dir.path().string());
    }
  }
  // A folder that does not exist gives a "cannot read" message, not the "no drop file found"
  // message of an empty folder.
  const DropLoad missing = load_drop_file(kFixtures / "no-such-folder", 1);
  EXPECT_FALSE(missing.info.has_value());
  EXPECT_NE(missing.error.find("cannot read"), std::string::npos) << missing.error;
}

// DOOR.SYS is backdated five minutes, so door32.sys is the newer file in the folder.
TEST(DropFileLoad, AnExplicitFileWinsOverANewerOneBesideIt) {
  const test::TempDir dir;
  dir.write("DOOR.SYS", slurp(kFixtures / kDoorSys));
  dir.write("door32.sys", slurp(kFixtures / kDoor32));
  fs::last_write_time(dir.path() / "DOOR.SYS",
                      fs::file_time_type::clock::now() - std::chrono::minutes(5));

  // A named file is read as given, even though a newer candidate sits beside it.
  const DropLoad named = load_drop_file(dir.path() / "DOOR.SYS", 1);
  EXPECT_EQ(named.path.string(), (dir.path() / "DOOR.SYS").string());
  EXPECT_EQ(describe(named.info), describe(example(kDoorSys).want));

  // The same folder given as a string with a trailing slash is searched instead, and the search
  // picks the newer door32.sys.
  const DropLoad searched = load_drop_file(dir.path().string() + "/", 1);
  EXPECT_EQ(searched.path.filename().string(), "door32.sys");
  EXPECT_EQ(describe(searched.info), describe(example(kDoor32).want));
}

// One DORINFOA.DEF fits node 10 in one-hex-digit naming and node 11 in letter naming.
TEST(DropFileLoad, DorinfoNodeFollowsTheNodeAskedForWhenTheNameFitsIt) {
  const test::TempDir dir;
  const fs::path file = dir.write("DORINFOA.DEF", slurp(kFixtures / kDorinfo));
  // When the asked node fits the name, 10 or 11, it is kept. When it does not, 0 or 4, the node
  // comes from the name, which is 11.
  const std::vector<std::tuple<fs::path, int, int>> cases = {
      {dir.path(), 10, 10},  // found as node 10's file in one-hex-digit naming
      {file, 10, 10},       {file, 11, 11},
      {file, 0, 11},  // nothing asked: the name decides, 0=10 and A=11
      {file, 4, 11},
  };
  for (const auto& [path, asked, node] : cases) {
    SCOPED_TRACE(path.string() + " asked for node " + std::to_string(asked));
    const DropLoad got = load_drop_file(path, asked);
    ASSERT_TRUE(got.info.has_value()) << got.error;
    EXPECT_EQ(got.info->node, node);
  }
}

// A host may be told to write its file under any name; the content then says
// which format it is, even with empty lines after the end (which must not
// count as lines). A DORINFO file's node is in its name, so here it is unknown.
TEST(DropFileLoad, AnUnfamiliarNameIsRecognisedByContent) {
  // Every example, renamed, must be recognised from its lines alone.
  for (const auto& e : examples()) {
    // The second tail adds three empty lines. The expectation is unchanged, so those lines must
    // not be taken as part of the format.
    for (const char* tail : {"", "\r\n\r\n\r\n"}) {
      SCOPED_TRACE(std::string(e.file) + (*tail != 0 ? " with empty lines after it" : ""));
      const test::TempDir dir;
      // The name "dropfile" carries no hint of the format or the node.
      const fs::path file = dir.write("dropfile", slurp(kFixtures / e.file) + tail);
      DropInfo want = e.want;
      // With no node in the name, a DORINFO result is expected to have node 0 even when a node was
      // asked for.
      if (want.format == "DORINFO") want.node = 0;
      const DropLoad got = load_drop_file(file, e.node_asked);
      EXPECT_EQ(got.error, "");
      EXPECT_EQ(describe(got.info), describe(want));
    }
  }
}

// Every case must return no info and exactly the message listed, with the path written first.
TEST(DropFileLoad, ExplainsWhyNothingCouldBeRead) {
  const test::TempDir dir;
  const fs::path empty = dir.path() / "empty";
  fs::create_directory(empty);
  const fs::path missing = dir.path() / "DOOR.SYS";
  // A real EXITINFO.BBS record. A copy renamed to exitinfo.old must draw the same message, so the
  // record is recognised by content, not by name.
  const fs::path exitinfo =
      dir.write("EXITINFO.BBS", slurp(kFixtures / "exitinfo-ra2/EXITINFO.BBS"));
  const fs::path exitinfo_renamed =
      dir.write("exitinfo.old", slurp(kFixtures / "exitinfo-ra2/EXITINFO.BBS"));
  // Plain text matching no format.
  const fs::path unknown = dir.write("notes.txt", "Remember to back up the user file.\r\n");
  const fs::path cut = dir.write("door.sys", "COM1:\r\n2400\r\n8\r\n1\r\n2400\r\n");
  const fs::path no_type = dir.write("DOOR32.SYS", "TELNET\r\n5\r\n\r\n\r\n\r\nAino\r\n");
  // 100 KiB of one repeated digit. The expected message rejects it for its size.
  const fs::path huge = dir.write("CHAIN.TXT", std::string(100 * 1024, '7'));

  const std::vector<std::pair<fs::path, std::string>> cases = {
      {empty, "no drop file found in " + empty.string()},
      {missing, "cannot read " + missing.string() + ": " + std::strerror(ENOENT)},
      {exitinfo, exitinfo.string() + " is an EXITINFO.BBS record, which this door does not read;"
                                     " point it at the DORINFOn.DEF written with it"},
      {exitinfo_renamed, exitinfo_renamed.string() +
                             " is an EXITINFO.BBS record, which this door does not read;"
                             " point it at the DORINFOn.DEF written with it"},
      {unknown, unknown.string() + " is not a drop file this door can read"},
      {cut, cut.string() + ": unusable DOOR.SYS: it ends before the user name on line 10"},
      {no_type, no_type.string() + ": unusable DOOR32.SYS: line 1 holds no comm type"},
      {huge, huge.string() + " is too large to be a drop file"},
  };
  for (const auto& [path, error] : cases) {
    SCOPED_TRACE(path.string());
    const DropLoad got = load_drop_file(path, 1);
    // The whole message is compared exactly, so any change in wording must be made here too.
    EXPECT_EQ(got.error, error);
    EXPECT_FALSE(got.info.has_value()) << describe(got.info);
  }
}

}  // namespace
}  // namespace vq::kit
