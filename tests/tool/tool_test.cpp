// velloquard-list's commands, run in-process on lists written byte for byte:
// what each prints, its exit code and the list it leaves.
#include "tool/tool.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "list/record.hpp"
#include "list/store.hpp"
#include "tests/support/door_process.hpp"
#include "tests/support/labels.hpp"
#include "tests/support/proc_wait.hpp"
#include "tool/check.hpp"
#include "tool/list_text.hpp"
#include "tool/rewrite.hpp"

namespace vq {
namespace {

namespace fs = std::filesystem;

// A line as the door writes it, CR LF included.
std::string rec(const std::string& name, const std::string& phone,
                const std::string& added = "Sat Mar 05 14:03:09 1994") {
  // The name is padded to 26 columns, so the number starts in column 27. With a 12-character
  // number and the default stamp, the line is 26 + 12 + 9 + 24 = 71 characters before CR LF, 73
  // bytes in all, the sizes the tests below cut and count with.
  std::string line = name;
  // A name of exactly 26 characters leaves no space before the number. A longer name is kept whole
  // and pushes the number right, since the size is never cut below the name's own.
  line.resize(std::max<std::size_t>(26, name.size()), ' ');
  return line + phone + "   Added " + added + "\r\n";
}

// What one in-process run of the tool gives back: its exit code and the text it wrote to each of
// the two streams it was handed.
struct Ran {
  int code;
  std::string out;
  std::string err;
};

// Every command gets -f naming the list in front of its own arguments, so these runs never depend
// on the working folder. The CommandLine tests that need -C, or no list option at all, call
// tool::run directly instead.
Ran run_tool(const fs::path& list, std::vector<std::string> args) {
  args.insert(args.begin(), {"-f", list.string()});
  std::ostringstream out;
  std::ostringstream err;
  const int code = tool::run(args, out, err);
  return {code, out.str(), err.str()};
}

// Sorted because directory iteration order is unspecified, so two listings of the same folder
// compare equal.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Three clean 73-byte records. bravo is lower case so that sorting shows case being ignored: C + B
// + A must sort back to A + B + C.
const std::string A = rec("Alpha", "555-100-1000");
const std::string B = rec("bravo", "555-200-2000");
const std::string C = rec("Charlie", "555-300-3000");

// ------------------------------------------------------------------ check

struct CheckCase {
  const char* what;
  std::string list;
  // Exit code expected from check: 0 when nothing is found, 1 when anything is.
  int code;
  std::vector<std::string> says;  // each somewhere in the output
};

TEST(Check, ReportsEachKindOfProblemWithItsLine) {
  // A line that is no record but holds A's number; check must still count it as listing that
  // number.
  const std::string hand = "Joe's board, call 555-100-1000 at night\r\n";
  // Byte offsets count from zero. A + B is 146 bytes, so the Ctrl-Z after them is byte 146 and
  // hides "hidden\r\nmore\r\n", 14 bytes; after A and "ab" it is byte 75, hiding "cd\r\n", 4
  // bytes. In the long case, 300000 x's, a space, 12 digits and hyphens and a space put the 0x01
  // at column 300015, the line's last character.
  const std::vector<CheckCase> cases = {
      {"empty list", "", 0, {"0 lines, nothing found"}},
      {"clean records", A + B, 0, {"2 lines, nothing found"}},
      {"trailing Ctrl-Z only", A + "\x1a\x1a", 0, {"1 lines, nothing found"}},
      {"hand-written line", A + "just text\r\n", 1, {":2: not in the door's record layout"}},
      {"same key twice",
       A + B + rec("Again", "555-100-1000"),
       1,
       {":3: number 555-100-1000 is listed already on line 1"}},
      {"a hand-written line holds a listed number",
       A + hand,
       1,
       {":2: number 555-100-1000 is listed already on line 1"}},
      {"same digits, another shape",
       rec("One", "55-510-1000") + rec("Two", "555-10-1000"),
       1,
       {":2: number 555-10-1000 has the digits of 55-510-1000 on line 1"}},
      {"Ctrl-Z hides text",
       A + B + "\x1ahidden\r\nmore\r\n",
       1,
       {":3: Ctrl-Z at byte 146 hides the 14 bytes after it (to line 4)"}},
      {"last line without its end",
       A + "Beta                      555-200-2000   Added Sat Mar 05 14:03:09 1994",
       1,
       {":2: last line without its line end"}},
      {"long line", A + std::string(85, 'x') + "\r\n", 1, {":2: 85 characters"}},
      {"79 characters already split", std::string(79, 'y') + "\r\n", 1, {":1: 79 characters"}},
      {"78 characters are one piece, but wrap in the listing",
       std::string(78, 'y') + "\r\n" + std::string(77, 'z') + "\r\n",
       1,
       {":1: not in the door's record layout (fix: an editor, or remove 1)",
        ":1: 78 characters: it wraps in the listing, which shows 77 (fix: an editor)",
        ":2: not in the door's record layout (fix: an editor, or remove 2)\n", "3 findings"}},
      {"an entry without a name, a number not 3-3-4",
       A + rec("", "555-100-1001") + rec("Short", "55-1-2") + rec(" Indented", "555-100-1002"),
       1,
       {":2: an entry without a name (fix: remove 2, or an editor)",
        ":3: number 55-1-2 is not 3-3-4 digits (fix: remove 3, or an editor)", "2 findings"}},
      {"a record one column off",
       A + "Bravo                      555-200-2000   Added Sat Mar 05 14:03:09 1994\r\n" +
           "Charlie                  555-300-3000   Added Sat Mar 05 14:03:09 1994\r\n",
       1,
       {":2: not in the door's record layout: the number starts in column 28, and goes in "
        "columns 27 to 38 (fix: an editor)",
        ":3: number 55-300-3000 is not 3-3-4 digits: 555-300-3000 starts in column 26, and goes "
        "in columns 27 to 38 (fix: an editor)"}},
      {"fixes named",
       A + "x\n" + A,
       1,
       {":2: lone LF (line end without CR) (fix: repair)",
        ":3: number 555-100-1000 is listed already on line 1 (fix: dedupe, or remove 3)"}},
      {"bytes outside printable ASCII",
       "ab\x82\x01z\r\n",
       1,
       {":1: 2 bytes outside printable ASCII (first 0x82 at column 3)"}},
      {"lone LF",
       A + "Bravo                     555-200-2000   Added Sat Mar 05 14:03:09 1994\n",
       1,
       {":2: lone LF"}},
      {"lone CR inside", "ab\rcd\r\n", 1, {":1: lone CR (1) inside the line"}},
      {"CR CR LF", A.substr(0, A.size() - 2) + "\r\r\n", 1, {":1: lone CR before the line end"}},
      // Longer than what check reads at a time: the number at its end and
      // the stray byte are still seen.
      {"a line of 300,000 characters",
       A + std::string(300000, 'x') + " 555-100-1000 \x01\r\n",
       1,
       {":2: 1 byte outside printable ASCII (first 0x01 at column 300015)", ":2: 300015 characters",
        ":2: number 555-100-1000 is listed already on line 1"}},
      {"Ctrl-Z inside a line hides the rest",
       A + "ab\x1a"
           "cd\r\n",
       1,
       {":2: not in the door's record layout",
        ":2: Ctrl-Z at byte 75 hides the 4 bytes after it (to line 2)"}},
      {"Ctrl-Z inside a line, nothing after",
       A + "ab\x1a\x1a",
       1,
       {":2: not in the door's record layout", ":2: last line without its line end"}},
  };
  // One folder serves every case; each case overwrites BBS.TXT before check runs on it.
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path list = dir.write("BBS.TXT", c.list);
    const Ran r = run_tool(list, {"check"});
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    for (const auto& s : c.says)
      EXPECT_NE(r.out.find(s), std::string::npos) << "no \"" << s << "\" in\n" << r.out;
    // check only reads: whatever it found, the file must come out byte for byte as written.
    EXPECT_EQ(dir.read("BBS.TXT"), c.list) << "check changed the list";
  }
}

// A list of a megabyte or more is checked in stretches at once, one for
// each processor (two halves on two). What it reports must be what one pass
// would: every finding once, in line order, with the line numbers of the
// whole file, also for numbers listed in both halves and for lines right at
// the split.
TEST(Check, ABigListCheckedInTwoHalvesReportsAsOnePass) {
  // 30000 lines of 73 bytes are 2,190,000 bytes, over the size at which check splits the list, as
  // the ASSERT further on makes sure.
  constexpr int kLines = 30000;  // 73 bytes each: about 2.1 MB
  std::vector<std::string> lines;
  for (int i = 1; i <= kLines; ++i) {
    char phone[16];
    std::snprintf(phone, sizeof phone, "5%02d-%03d-%04d", i / 10000, (i / 10) % 1000, i % 10000);
    lines.push_back(rec("Board " + std::to_string(i), phone));
  }
  // Around the middle, where the halves meet, and across the halves.
  lines[14998] = "hand-written near the middle\r\n";  // line 14999
  lines[14999] = rec("Again First", "500-000-0001");  // line 15000, as line 1
  lines[15000] =
      "ab\x82"
      "cd\r\n";                                        // line 15001
  lines[15001] = std::string(85, 'x') + "\r\n";        // line 15002
  lines[29000] = rec("Again Second", "502-900-9000");  // line 29001, as line 29000
  std::string list;
  for (const std::string& l : lines) list += l;
  // Below this size the list would be read in one stretch and the split would never be exercised.
  ASSERT_GE(list.size(), 1u << 20);

  test::TempDir dir;
  const fs::path path = dir.write("BBS.TXT", list);
  const Ran r = run_tool(path, {"check"});
  EXPECT_EQ(r.code, 1) << r.err;
  const std::string at = path.string() + ":";
  EXPECT_EQ(
      r.out,
      at + "14999: not in the door's record layout (fix: an editor, or remove 14999)\n" + at +
          "15000: number 500-000-0001 is listed already on line 1 (fix: dedupe, or remove "
          "15000)\n" +
          at + "15001: not in the door's record layout (fix: an editor, or remove 15001)\n" + at +
          "15001: 1 byte outside printable ASCII (first 0x82 at column 3) (fix: an "
          "editor)\n" +
          at + "15002: not in the door's record layout (fix: an editor, or remove 15002)\n" + at +
          "15002: 85 characters: the door shows lines over 78 in pieces (fix: an editor)\n" + at +
          "29001: number 502-900-9000 is listed already on line 29000 (fix: dedupe, or "
          "remove 29001)\n" +
          path.string() + ": 7 findings\n");
  EXPECT_EQ(dir.read("BBS.TXT"), list) << "check changed the list";
}

// check reads a list in pieces: stretches read side by side, each through
// a buffer, lines longer than the buffer as they come. Cut into many small
// pieces, a list must give exactly what one piece gives.
VQ_LABELLED_TEST(sanitizer_slow, Check, ListsCutIntoSmallPiecesGiveWhatOnePieceGives) {
  // A fixed seed gives the same lists on every run, so a failing round can be replayed by its
  // number.
  std::mt19937 random(11);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  // digits(most) gives 0 to most digits, each 0, 1 or 2, so numbers are short and often repeat or
  // nest inside each other. This exercises the repeat and same-digits findings across piece
  // borders.
  const auto digits = [&](std::size_t most) {
    std::string d(pick(most + 1), '0');
    for (char& c : d) c = static_cast<char>('0' + pick(3));  // few numbers: many repeats
    return d;
  };
  const auto some_line = [&]() -> std::string {
    // Out of 20 kinds: 12 records cut to at most 71 characters, a whole record with an odd-shaped
    // number, a hand-written number, and up to 2999 x's before a number, longer than the small
    // buffers. Then come an empty line, a line led by a stamp, and three of random bytes that
    // include CR, 0x82 and 0x01.
    const std::size_t kind = pick(20);
    std::string phone = digits(3) + "-" + digits(3) + "-" + digits(4);
    // The number's first character is replaced by 5 before the record is built.
    if (kind < 12)
      return rec("Board " + std::to_string(pick(100)), "5" + phone.substr(1)).substr(0, 71);
    if (kind == 12) return rec("Odd", phone).substr(0, 59 + phone.size());
    if (kind == 13) return "call " + phone + " at night";
    if (kind == 14) return std::string(pick(3000), 'x') + " " + phone;
    if (kind == 15) return "";
    if (kind == 16) return "Sun Mar 05 14:03:09 1994 " + std::string(pick(90), '-');
    constexpr std::string_view kBytes = "ab 12-\r\x82\x01Z";
    std::string junk(pick(120), ' ');
    for (char& c : junk) c = kBytes[pick(kBytes.size())];
    return junk;
  };
  // Four of the six line ends are CR LF; the other two give lone-LF and CR CR LF findings.
  const std::vector<std::string> ends = {"\r\n", "\r\n", "\r\n", "\r\n", "\n", "\r\r\n"};
  // The first two fields of each shape are the buffer and stretch sizes that the failure message
  // prints. Buffers as small as 128 make the long lines arrive in many parts.
  const std::vector<tool::CheckShape> shapes = {
      {128, 300, 0, 3}, {200, 700, 0, 2}, {4096, 5000, 0, 4}, {150, 300, 1000, 0}};
  test::TempDir dir;
  for (int round = 0; round < 40; ++round) {
    std::string list;
    const std::size_t lines = pick(400);
    for (std::size_t i = 0; i < lines; ++i) list += some_line() + ends[pick(ends.size())];
    // One list in four loses one to three bytes at its end, leaving its last line unended or its
    // CR LF cut short.
    if (pick(4) == 0 && !list.empty()) list.resize(list.size() - 1 - pick(3));  // an unended end
    // One in three gets a Ctrl-Z at any position, so the hiding can start mid-line or at a piece
    // border.
    if (pick(3) == 0) list.insert(pick(list.size() + 1), "\x1a");               // Ctrl-Z anywhere
    if (pick(5) == 0) list += std::string(1 + pick(2), '\x1a');
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path path = dir.write("BBS.TXT", list);
    // One descriptor and the list's size are handed to check_list for every shape, so each shape
    // reads the same bytes.
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Each result is rendered as text, a line count and then one line per finding with its line
    // number, so two results compare as strings and a mismatch prints readably.
    const auto check = [&](const tool::CheckShape& shape) {
      tool::CheckResult result;
      std::string error;
      EXPECT_TRUE(tool::check_list(fd, list.size(), shape, result, error, nullptr)) << error;
      std::string text = std::to_string(result.lines) + " lines\n";
      for (const auto& f : result.found) text += std::to_string(f.line) + ": " + f.text + "\n";
      return text;
    };
    // The default shape is the one-piece reference that every other shape must reproduce exactly.
    const std::string whole = check(tool::CheckShape());
    for (const auto& shape : shapes)
      EXPECT_EQ(check(shape), whole) << "buffer " << shape.buffer << ", stretch " << shape.stretch;
    ::close(fd);
  }
}

// Lines around the record layout: hand-made, every one-byte change of
// records of both kinds (71 characters, and shorter numbers), and random
// cuts.
std::vector<std::string> layout_probes() {
  // Hand-made probes: empty, one character, both standard records without CR LF, short numbers, a
  // 26-character name leaving no gap, a bare "--" number, an empty name, and a number starting
  // well before column 27.
  std::vector<std::string> lines = {"",
                                    "x",
                                    A.substr(0, 71),
                                    B.substr(0, 71),
                                    rec("N", "5-5-5").substr(0, 64),
                                    rec("A name of exactly 26 chars", "555-100-1000").substr(0, 71),
                                    rec("Name", "--").substr(0, 61),
                                    rec("", "555-100-1000").substr(0, 71),
                                    "Too short 555-100-1000   Added Sat Mar 05 14:03:09 1994"};
  // Each of these bytes in turn replaces each position of each seed: digits, hyphen, both cases,
  // space, colon, Ctrl-Z, CR, LF and 0x82.
  const std::string bytes = "09-aAZz :\x1a\r\n\x82 ";
  std::mt19937 random(7);
  // The seeds are the standard 71-character record and a short-number record cut to 64 characters.
  const std::vector<std::string> seeds = {A.substr(0, 71), rec("N", "55-5-5").substr(0, 64)};
  for (const auto& seed : seeds)
    for (std::size_t i = 0; i < seed.size(); ++i)
      for (const char b : bytes) {
        std::string l = seed;
        l[i] = b;
        lines.push_back(l);
      }
  // 2000 more come from the standard seed with 1 to 3 bytes erased at a random place, shifting the
  // later fields left.
  for (int n = 0; n < 2000; ++n) {
    std::string l = seeds[0];
    l.erase(random() % l.size(), 1 + random() % 3);
    lines.push_back(l);
  }
  return lines;
}

// The first probe on which a fast test of the usual line (71 characters,
// the number 3-3-4) and the record grammar (list::RecordView) disagree;
// empty when none.
std::optional<std::string> usual_disagreement(const std::function<bool(std::string_view)>& fast) {
  for (const auto& l : layout_probes()) {
    const auto r = list::RecordView::parse(l);
    // The reference answer: the grammar reads a record, the line is exactly 71 characters, and the
    // key is 12 characters. The first probe where fast answers otherwise is returned, so a failure
    // prints it.
    if (fast(l) != (r && l.size() == 71 && r->key.size() == 12)) return l;
  }
  return std::nullopt;
}

TEST(Check, TheFastRecordChecksAgreeWithTheRecordGrammar) {
  EXPECT_EQ(usual_disagreement(tool::standard_record), std::nullopt);
  // A planted difference is caught: any weekday taken.
  EXPECT_NE(usual_disagreement([](std::string_view l) {
              std::string any(l);
              // Index 47 is where the stamp starts in a 71-character line (26 + 12 + 9), so its
              // weekday is forced before the fast check sees it. The one-byte weekday probes must
              // then come out differently from the grammar.
              if (any.size() == 71) any.replace(47, 3, "Sat");
              return tool::standard_record(any);
            }),
            std::nullopt);
  // layout_key, the fast check with the grammar behind it, reads every
  // line as the grammar does.
  for (const auto& l : layout_probes()) {
    std::string_view key;
    // layout_key also hands back the key it read. For every probe it must accept exactly the lines
    // Record::parse accepts, and give the same key.
    const bool fast = tool::layout_key(l, &key);
    const auto parsed = list::Record::parse(l);
    ASSERT_EQ(fast, parsed.has_value()) << testing::PrintToString(l);
    if (parsed) {
      EXPECT_EQ(key, parsed->key()) << l;
    }
  }
}

// check's own fast path for the usual line: it finds a line out of the
// record layout exactly where the grammar reads no record.
TEST(Check, FindsTheLinesTheGrammarReadsNoRecordFrom) {
  std::string list;
  std::vector<bool> record;
  for (const auto& l : layout_probes()) {
    // Probes holding CR, LF or Ctrl-Z are skipped: in a file they would split or hide the line,
    // and the i-th kept probe would no longer be list line i + 1.
    if (l.find_first_of("\r\n\x1a") != std::string::npos) continue;
    list += l + "\r\n";
    // One entry per list line: whether the grammar reads a record there.
    record.push_back(list::RecordView::parse(l).has_value());
  }
  test::TempDir dir;
  const fs::path path = dir.write("BBS.TXT", list);
  const Ran r = run_tool(path, {"check"});
  for (std::size_t i = 0; i < record.size(); ++i) {
    const std::string said = ":" + std::to_string(i + 1) + ": not in the door's record layout";
    // The finding must appear exactly on the lines the grammar reads no record from, and on no
    // others.
    EXPECT_EQ(r.out.find(said) == std::string::npos, record[i]) << said;
  }
}

// ------------------------------------------------------- the rewriting commands

struct RewriteCase {
  const char* what;
  // The command and its options; run_tool puts the -f for the list in front.
  std::vector<std::string> args;
  std::string before;
  std::string after;
  // Looked for in standard output and standard error together.
  std::vector<std::string> says;
  // Exit code expected; 0 unless a case sets it, as the refusals set 2.
  int code = 0;
};

void run_table(const std::vector<RewriteCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder per case, so the backup and leftover checks that follow see only this case's
    // files.
    test::TempDir dir;
    const fs::path list = dir.write("BBS.TXT", c.before);
    const Ran r = run_tool(list, c.args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    // Compared in printed form, so CR, LF and Ctrl-Z show escaped in a failure message.
    EXPECT_EQ(testing::PrintToString(dir.read("BBS.TXT")), testing::PrintToString(c.after));
    for (const auto& s : c.says)
      EXPECT_NE((r.out + r.err).find(s), std::string::npos) << "no \"" << s << "\" in\n"
                                                            << r.out << r.err;
    // A .bak must exist exactly when the list changed, holding the list as it was; a run that
    // changes nothing leaves no backup.
    const bool changed = c.before != c.after;
    EXPECT_EQ(fs::exists(dir.path() / "BBS.TXT.bak"), changed);
    if (changed) {
      EXPECT_EQ(dir.read("BBS.TXT.bak"), c.before);
    }
    // Only the list remains, plus its backup after a change; any temporary file left beside them
    // fails the case.
    EXPECT_EQ(folder_names(dir.path()).size(), changed ? 2u : 1u) << "leftovers beside the list";
  }
}

TEST(Repair, FixesLineEndsAndCtrlZAndNothingElse) {
  // A without its CR LF, to build lines ending in a lone LF that repair must turn back into A
  // exactly.
  const std::string a = A.substr(0, 71);
  // In the hidden cases the Ctrl-Z sits right after A, at byte 73, and "hidden\nx" after it is the
  // 8 hidden bytes. With two trailing Ctrl-Z only those two go, and the hidden "hid" keeps its
  // bytes with no line end added. --unhide drops the inner Ctrl-Z and repairs the text it
  // uncovered like any other.
  run_table({
      {"clean list", {"repair"}, A + B, A + B, {"nothing to change"}},
      {"empty list", {"repair"}, "", "", {"nothing to change"}},
      {"LF made CR LF", {"repair"}, a + "\n" + B, A + B, {"line 1: LF made CR LF"}},
      {"final line end", {"repair"}, A + "tail", A + "tail\r\n", {"line 2: line end added"}},
      {"trailing Ctrl-Z", {"repair"}, A + "\x1a\x1a", A, {"removed 2 Ctrl-Z at the end"}},
      {"lone CR", {"repair"}, "ab\rcd\r\n", "ab\r\ncd\r\n", {"line 1: lone CR made a line end"}},
      {"CR CR LF", {"repair"}, "ab\r\r\n", "ab\r\n", {"line 1: CR CR LF made CR LF"}},
      {"hidden text stays without --unhide",
       {"repair"},
       A + "\x1ahidden\nx",
       A + "\x1ahidden\nx",
       {"hides the 8 bytes after it; left as it is"}},
      {"hidden text and trailing Ctrl-Z",
       {"repair"},
       a + "\n\x1ahid\x1a\x1a",
       A + "\x1ahid",
       {"removed 2 Ctrl-Z at the end", "LF made CR LF"}},
      {"--unhide shows it",
       {"repair", "--unhide"},
       A + "\x1ahidden\nx\x1a",
       A + "hidden\r\nx\r\n",
       {"removed the Ctrl-Z at byte 73"}},
  });
}

TEST(Remove, ByLineNumberPhoneOrText) {
  // A hand-written line carrying B's number; --phone must match it though it is no record.
  const std::string hand = "hand-written, call 555-200-2000\r\n";
  run_table({
      {"one line", {"remove", "2"}, A + B + C, A + C, {"removed line 2: bravo"}},
      {"several, any order",
       {"remove", "3", "1"},
       A + B + C,
       B,
       {"removed line 1: Alpha", "removed line 3: Charlie"}},
      {"by phone, a hand-written line too",
       {"remove", "--phone", "555-200-2000"},
       A + B + hand + C,
       A + C,
       {"removed line 2", "removed line 3: hand-written"}},
      {"by phone as digits alone, compared with each line's number",
       {"remove", "--phone", "5552002000"},
       A + B + hand + C + "5552002000 alone\r\n",
       A + C + "5552002000 alone\r\n",
       {"removed line 2: bravo", "removed line 3: hand-written"}},
      {"digits alone match however the hyphens stand, as in dedupe",
       {"remove", "--phone", "551002"},
       A + rec("One", "55-100-2") + rec("Two", "5-510-02") + rec("Three", "55-100-20"),
       A + rec("Three", "55-100-20"),
       {"removed line 2: One", "removed line 3: Two"}},
      {"by text, any case",
       {"remove", "--match", "CHAR"},
       A + B + C,
       A + B,
       {"removed line 3: Charlie"}},
      {"nothing matches", {"remove", "--match", "zulu"}, A + B, A + B, {"nothing to change"}},
      {"the last line without its end", {"remove", "2"}, A + "last", A, {"removed line 2: last"}},
      {"the hidden text stays",
       {"remove", "1"},
       A + B + "\x1aold\r\n",
       B + "\x1aold\r\n",
       {"removed line 1"}},
      {"no such line",
       {"remove", "4"},
       A + B + C,
       A + B + C,
       {"no line 4 (the list shows 3 lines"},
       2},
      {"hidden lines cannot be removed",
       {"remove", "2"},
       A + "\x1a" + B,
       A + "\x1a" + B,
       {"no line 2"},
       2},
      {"empty list", {"remove", "--match", "x"}, "", "", {"nothing to change"}},
  });
}

TEST(Dedupe, KeepsTheFirstLineOfEachNumber) {
  const std::string again = rec("Again", "555-100-1000");
  const std::string shape = rec("Shape", "555-10-01000").substr(0, 0) + rec("Other", "55-510-1000");
  const std::string one = rec("One", "555-10-1000");
  // Two identical "x" lines both stay: lines without a number are never repeats. A number in
  // hand-written text counts, so A after "call 555-100-1000" goes.
  run_table({
      {"no repeats", {"dedupe"}, A + B, A + B, {"nothing to change"}},
      {"later repeats go",
       {"dedupe"},
       A + B + again + C + again,
       A + B + C,
       {"removed line 3: Again", "(the number of line 1)", "removed line 5"}},
      {"digits alone", {"dedupe"}, shape + A + one, shape + A, {"removed line 3: One"}},
      {"a hand-written line's number counts",
       {"dedupe"},
       "call 555-100-1000\r\nplain text\r\n" + A,
       "call 555-100-1000\r\nplain text\r\n",
       {"removed line 3: Alpha"}},
      {"lines without a number stay",
       {"dedupe"},
       "x\r\nx\r\n" + A,
       "x\r\nx\r\n" + A,
       {"nothing to change"}},
      {"hidden repeats are not looked at",
       {"dedupe"},
       A + "\x1a" + A,
       A + "\x1a" + A,
       {"nothing to change"}},
      {"empty list", {"dedupe"}, "", "", {"nothing to change"}},
  });
}

TEST(Sort, ByNameIgnoringCaseKeepingEqualNamesInOrder) {
  // Three names equal once case is ignored. Sort must keep them in the order they came, b2, b3,
  // b1, and only move A before them.
  const std::string b1 = rec("Bravo", "555-201-0001");
  const std::string b2 = rec("BRAVO", "555-201-0002");
  const std::string b3 = rec("bravo", "555-201-0003");
  // long1 has 26 characters, long2 25. long2's padding puts a space in column 26 where long1 has
  // x, and a space sorts first, so long2 must come first though the names agree far past 16
  // characters.
  const std::string long1 = rec("A very long board name twx", "555-401-0001");  // 26 characters
  const std::string long2 = rec("A very long board name tw", "555-401-0002");
  run_table({
      {"in order already", {"sort"}, A + B + C, A + B + C, {"nothing to change"}},
      {"case ignored", {"sort"}, C + B + A, A + B + C, {"moved line 3 to line 1: Alpha"}},
      {"stable", {"sort"}, b2 + A + b3 + b1, A + b2 + b3 + b1, {"moved line 2 to line 1"}},
      {"names past 16 characters", {"sort"}, long1 + long2, long2 + long1, {"moved"}},
      {"a short line before a longer one",
       {"sort"},
       "abc d\r\nabc\r\n",
       "abc\r\nabc d\r\n",
       {"moved"}},
      {"the unended last line gets its end when it moves",
       {"sort"},
       B + "alpha",
       "alpha\r\n" + B,
       {"moved"}},
      {"hidden text stays last", {"sort"}, C + A + "\x1a" + B, A + C + "\x1a" + B, {"moved"}},
      {"empty list", {"sort"}, "", "", {"nothing to change"}},
  });
}

TEST(Sort, AgreesWithTheBytesOfSortF) {
  // Names that differ only past the 16th character, by case, by spaces and
  // punctuation, and lines of every length around the key's end.
  std::mt19937 random(11);
  // Space, '_', '-', '~' and both cases of a few letters. '_' lies between 'Z' and 'a' in ASCII,
  // so folding to upper case sorts it after the letters, where folding to lower case would sort it
  // before them.
  const std::string chars = "aAbB _-zZ~";
  std::vector<std::string> lines;
  for (int i = 0; i < 400; ++i) {
    std::string l;
    // Lengths 0 to 39 straddle the 26-character key's end.
    const std::size_t n = random() % 40;
    for (std::size_t j = 0; j < n; ++j) l += chars[random() % chars.size()];
    lines.push_back(l + "\r\n");
  }
  std::string before;
  for (const auto& l : lines) before += l;
  // The order `sort -f -s -k1.1,1.26` gives: stable, by the first 26
  // characters of the line (CR LF not counted here), a-z as A-Z.
  std::vector<std::string> want = lines;
  std::stable_sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) {
    auto key = [](const std::string& s) {
      // The key is the first 26 characters without the CR LF, fewer for shorter lines.
      // std::string's < then puts a line before any longer line it is a prefix of, and stable_sort
      // keeps equal keys in input order.
      std::string k = s.substr(0, std::min<std::size_t>(26, s.size() - 2));
      for (char& c : k) c = static_cast<char>(tool::fold(static_cast<unsigned char>(c)));
      return k;
    };
    return key(a) < key(b);
  });
  std::string after;
  for (const auto& l : want) after += l;
  test::TempDir dir;
  const fs::path list = dir.write("BBS.TXT", before);
  ASSERT_EQ(run_tool(list, {"sort"}).code, 0);
  EXPECT_EQ(dir.read("BBS.TXT"), after);
}

// ------------------------------------------------------------ show and add

TEST(Show, AsCallersSeeItWithTheNumbersOtherCommandsTake) {
  const std::string long_line = std::string(100, 'L') + "\r\n";
  const std::string list = A + long_line + "last\n\x1ahidden\r\n";
  test::TempDir dir;
  const fs::path path = dir.write("BBS.TXT", list);
  const Ran plain = run_tool(path, {"show"});
  EXPECT_EQ(plain.code, 0);
  EXPECT_EQ(plain.out, A.substr(0, 71) + "\n" + std::string(79, 'L') + "\n" + std::string(21, 'L') +
                           "\nlast\n");
  const Ran numbered = run_tool(path, {"show", "-n"});
  EXPECT_EQ(numbered.out, "      1  " + A.substr(0, 71) + "\n      2  " + std::string(79, 'L') +
                              "\n         " + std::string(21, 'L') + "\n      3  last\n");
  // The number shown is the one remove takes.
  ASSERT_EQ(run_tool(path, {"remove", "3"}).code, 0);
  // Only "last\n" went: the long line still counts as one line of the file, and the hidden text
  // stays.
  EXPECT_EQ(dir.read("BBS.TXT"), A + long_line + "\x1ahidden\r\n");
  // An empty list shows nothing at all.
  EXPECT_EQ(run_tool(dir.write("BBS.TXT", ""), {"show", "-n"}).out, "");
}

TEST(Add, AppendsAsTheDoorDoes) {
  test::TempDir dir;
  // An unended last line, to see add give it its line end before appending.
  const fs::path path = dir.write("BBS.TXT", A + "unended");
  const Ran r = run_tool(path, {"add", "New Board", "555", "300", "3000"});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string file = dir.read("BBS.TXT");
  // "unended" and the CR LF that add supplied make 9 bytes; the new record starts right after
  // them.
  ASSERT_EQ(file.substr(0, A.size() + 9), A + "unended\r\n");
  const auto added = list::Record::parse(file.substr(A.size() + 9));
  ASSERT_TRUE(added.has_value()) << file;
  EXPECT_EQ(added->name, "New Board");
  EXPECT_EQ(added->key(), "555-300-3000");
  EXPECT_TRUE(file.ends_with("\r\n"));
  EXPECT_NE(r.out.find("added: New Board"), std::string::npos);

  // The door's duplicate rule: a line holding the number.
  const Ran again = run_tool(path, {"add", "Other", "555", "100", "1000"});
  // Exit 1 with the list untouched: a number already held is a refusal, not a usage error.
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.out.find("555-100-1000 is listed already"), std::string::npos);
  EXPECT_EQ(dir.read("BBS.TXT"), file);
  // A name that begins with a hyphen, after --.
  EXPECT_EQ(run_tool(path, {"add", "--", "-Dash-", "1", "2", "3"}).code, 0);
}

TEST(CommandLine, BadOnesExitTwoAndChangeNothing) {
  test::TempDir dir;
  const fs::path path = dir.write("BBS.TXT", A + B);
  // The list under a second name, as an export's output.
  ASSERT_EQ(::link(path.c_str(), (dir.path() / "LIST.CSV").c_str()), 0);
  // Missing or unknown commands, options a command does not take, and remove given 0, a
  // non-number, a line number with --match, or --phone without a value. Also add with three number
  // parts, an empty or 17-character name, or a part of wrong length or holding a letter, an
  // unknown export format, and export over the list.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"frobnicate"},
      {"show", "--bogus"},
      {"show", "extra"},
      {"check", "--dry-run"},
      {"sort", "-n"},
      {"remove"},
      {"remove", "0"},
      {"remove", "x1"},
      {"remove", "1", "--match", "x"},
      {"remove", "--phone"},
      {"add", "Name", "555", "100"},
      {"add", "", "555", "100", "1000"},
      {"add", "Seventeen chars!!", "555", "100", "1000"},
      {"add", "Name", "5555", "100", "1000"},
      {"add", "Name", "555", "1x0", "1000"},
      {"add", "Name", "555", "100", "10000"},
      {"export", "xml"},
      {"export", "csv", "-o", path.string()},
      {"export", "csv", "-o", (dir.path() / "LIST.CSV").string()},
      {"repair", "--phone", "1"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(testing::PrintToString(args));
    const Ran r = run_tool(path, args);
    EXPECT_EQ(r.code, 2);
    // Every usage error starts with the tool's name, and none may touch the list.
    EXPECT_NE(r.err.find("velloquard-list: "), std::string::npos) << r.err;
    EXPECT_EQ(dir.read("BBS.TXT"), A + B);
  }
  std::ostringstream out, err;
  EXPECT_EQ(tool::run({"-C", "a", "-f", "b", "show"}, out, err), 2);
  EXPECT_EQ(tool::run({"--help"}, out, err), 0);
  EXPECT_NE(out.str().find("Usage: velloquard-list"), std::string::npos);
  // Every command is in the help, and the help fits a terminal.
  for (const char* command : {"show", "check", "repair", "add", "remove", "dedupe", "sort",
                              "restore", "stats", "export", "import"})
    EXPECT_NE(out.str().find("\n  " + std::string(command) + " "), std::string::npos) << command;
  // The help must show each command at the start of a line, indented two spaces and followed by a
  // space. No help line may pass 79 characters.
  std::istringstream help(out.str());
  for (std::string line; std::getline(help, line);) EXPECT_LE(line.size(), 79u) << line;
}

TEST(CommandLine, AListThatCannotBeUsedIsNamedWithTheReason) {
  test::TempDir dir;
  // The folder is empty. Each command that reads the list must fail naming the full path with the
  // system's reason, and none may create the file.
  for (const std::string command : {"show", "check", "sort", "dedupe", "repair", "stats"}) {
    SCOPED_TRACE(command);
    std::ostringstream out, err;
    EXPECT_EQ(tool::run({"-C", dir.path().string(), command}, out, err), 2);
    EXPECT_NE(err.str().find((dir.path() / "BBS.TXT").string() + ": No such file or directory"),
              std::string::npos)
        << err.str();
    EXPECT_FALSE(fs::exists(dir.path() / "BBS.TXT")) << "a missing list was made";
  }
  // A folder in the list's place is refused with its own reason.
  fs::create_directory(dir.path() / "BBS.TXT");
  std::ostringstream out, err;
  EXPECT_EQ(tool::run({"-C", dir.path().string(), "sort"}, out, err), 2);
  EXPECT_NE(err.str().find("not a regular file"), std::string::npos) << err.str();
}

TEST(Import, AddsWhatIsNotListedAsTheDoorWouldAndSaysWhyNot) {
  const std::string s = "Sat Mar 05 14:03:09 1994";
  const std::string csv =
      "name,phone,added\r\n"
      "New One,555-300-3001," +
      s +
      "\r\n"
      "Alpha Again,555-100-1000," +
      s +
      "\r\n"  // listed
      "Twice,555-300-3001," +
      s +
      "\r\n"  // added just above
      "Part,55-300-3001," +
      s +
      "\r\n"  // held by that line
      "Bad,5551234," +
      s + "\r\n";
  test::TempDir dir;
  const fs::path path = dir.write("BBS.TXT", A + B);
  const fs::path from = dir.write("in.csv", csv);
  const std::string at = from.string() + ":";
  const std::string refusals = at + "3: refused: 555-100-1000 is listed already\n" + at +
                               "4: refused: 555-300-3001 is listed already\n" + at +
                               "5: refused: 55-300-3001 is listed already\n" + at +
                               "6: refused: bad number \"5551234\" (wanted digits as in "
                               "555-123-4567)\n";
  // The CSV's stamp is the one rec uses by default, so the appended line must equal this record
  // byte for byte.
  const std::string line = rec("New One", "555-300-3001");
  const std::string shown = line.substr(0, line.size() - 2);

  const Ran dry = run_tool(path, {"import", "--dry-run", from.string()});
  // Exit 1 whenever a row is refused, for the dry run as for the real one.
  EXPECT_EQ(dry.code, 1) << dry.err;
  EXPECT_EQ(dry.out, at + "2: would add: " + shown + "\n" + refusals + path.string() +
                         ": 1 would be added, 4 refused; nothing changed (--dry-run)\n");
  EXPECT_EQ(dir.read("BBS.TXT"), A + B);

  const Ran real = run_tool(path, {"import", from.string()});
  EXPECT_EQ(real.code, 1) << real.err;
  EXPECT_EQ(real.out,
            at + "2: added: " + shown + "\n" + refusals + path.string() + ": 1 added, 4 refused\n");
  EXPECT_EQ(dir.read("BBS.TXT"), A + B + line);
}

// A sysop's spreadsheet: rows without a date, more than one block of them.
// Each is stamped with the import's time and looked for by the door's rule:
// a CR inside a number does not hide it, a number across the 79th
// character is not seen, and a row is refused for a line added just before.
TEST(Import, ManyDatelessRowsGoInByTheDoorsRule) {
  // The CR inside this number does not hide it from the door's rule, so the row Held is refused.
  const std::string hand = "Hand 555-7\r77-7777 at night\r\n";
  // 70 x's put the number in columns 71 to 82, across column 79, so the door's rule does not see
  // it and the row Cut is added.
  const std::string cut = std::string(70, 'x') + "555-888-8888\r\n";
  test::TempDir dir;
  const fs::path path = dir.write("BBS.TXT", A + hand + cut + B);
  std::string csv = "name,phone,added\r\n";
  constexpr int kRows = 3000;  // some 200 KB of records: several blocks
  char number[16];
  for (int i = 0; i < kRows; ++i) {
    // Numbers run from 556-000-0000 to 556-002-2999, all distinct. Row 1's 556-000-0001 holds the
    // text 56-000-0001, so the last row, Again, is refused for a line this same import added.
    std::snprintf(number, sizeof number, "556-%03d-%04d", i / 1000, i);
    csv += "Row " + std::to_string(i) + "," + number + ",\r\n";
  }
  // These three rows are CSV lines kRows + 2 to kRows + 4: Held, Cut and Again.
  csv += "Held,555-777-7777,\r\nCut,555-888-8888,\r\nAgain,56-000-0001,\r\n";
  const fs::path from = dir.write("in.csv", csv);

  const Ran dry = run_tool(path, {"import", "--dry-run", from.string()});
  const Ran real = run_tool(path, {"import", from.string()});
  for (const Ran* r : {&dry, &real}) {
    EXPECT_EQ(r->code, 1) << r->err;
    EXPECT_NE(r->out.find(from.string() + ":" + std::to_string(kRows + 2) +
                          ": refused: 555-777-7777 is listed already\n"),
              std::string::npos);
    EXPECT_NE(r->out.find(from.string() + ":" + std::to_string(kRows + 4) +
                          ": refused: 56-000-0001 is listed already\n"),
              std::string::npos);
  }
  // The 3000 rows and Cut are added, kRows + 1; Held and Again are refused.
  EXPECT_NE(dry.out.find(": " + std::to_string(kRows + 1) + " would be added, 2 refused"),
            std::string::npos);
  EXPECT_NE(real.out.find(": " + std::to_string(kRows + 1) + " added, 2 refused\n"),
            std::string::npos)
      << real.out.substr(real.out.size() - 300);
  const std::string after = dir.read("BBS.TXT");
  const std::string before = A + hand + cut + B;
  ASSERT_TRUE(after.starts_with(before));
  // The new lines: the rows in order, every one with the same stamp.
  std::istringstream added(after.substr(before.size()));
  std::string stamp;
  int n = 0;
  // The n-th new line must be row n, then Cut last, and every one must carry the stamp of the
  // first.
  for (std::string l; std::getline(added, l); ++n) {
    const auto r = list::Record::parse(l);
    ASSERT_TRUE(r) << l;
    if (stamp.empty()) stamp = r->added;
    EXPECT_EQ(r->added, stamp);
    EXPECT_EQ(r->name, n < kRows ? "Row " + std::to_string(n) : "Cut");
  }
  EXPECT_EQ(n, kRows + 1);
  // The import leaves no pending note beside the list once it is done.
  EXPECT_FALSE(fs::exists(dir.path() / "BBS.TXT.pending"));
  // A second import finds every row listed.
  const Ran again = run_tool(path, {"import", from.string()});
  // kRows + 3 refusals: every row this time, Cut included, since the first import wrote Cut's
  // number as a record the door's rule now finds.
  EXPECT_NE(again.out.find(": 0 added, " + std::to_string(kRows + 3) + " refused\n"),
            std::string::npos);
  EXPECT_EQ(dir.read("BBS.TXT"), after);
}

// Every line of a messy list is accounted for: exported as an entry, or
// named by export (and stats) as left out, and then by check with what is
// wrong with it. Text hidden after a Ctrl-Z is said to be unread.
TEST(Export, EveryLineIsAnEntryOrNamedAsLeftOut) {
  // Eleven lines as show numbers them: A, a banner, B, an empty line, a hand-written number, a
  // record shifted one column, C ended by a lone LF, and 90 #'s (one line in two pieces). Then
  // come a record with a CR inside its number, Last, and the unended "tail"; "hidden\r\n", 8
  // bytes, follows the Ctrl-Z.
  const std::string list =
      A + "=== My boards ===\r\n" + B + "\r\n" + "call 555-400-4000 at night\r\n" +
      rec("Shifted", "555-500-5000").insert(0, " ") + C.substr(0, C.size() - 2) + "\n" +
      std::string(90, '#') + "\r\n" + rec("Cr", "555-600-6\r000") + rec("Last", "555-700-7000") +
      "tail" + "\x1a" + "hidden\r\n";
  test::TempDir dir;
  const fs::path path = dir.write("BBS.TXT", list);
  const Ran shown = run_tool(path, {"show", "-n"});
  ASSERT_EQ(shown.code, 0);
  const Ran csv = run_tool(path, {"export", "csv"});
  ASSERT_EQ(csv.code, 0) << csv.err;
  const Ran stats = run_tool(path, {"stats"});
  const Ran check = run_tool(path, {"check"});
  std::vector<int> named;
  {
    // The left-out line numbers are read from export's note on standard error: the comma-separated
    // list between "lines " and the first ';'.
    const std::size_t at = csv.err.find("lines ");
    ASSERT_NE(at, std::string::npos) << csv.err;
    std::istringstream numbers(csv.err.substr(at + 6, csv.err.find(';') - at - 6));
    for (std::string n; std::getline(numbers, n, ',');) named.push_back(std::stoi(n));
  }
  int lines = 0;
  {
    // The numbered lines of show -n (the pieces of a long one go without).
    std::istringstream in(shown.out);
    // Counts only lines whose first seven characters are not all blank; the second piece of a long
    // line starts with blanks.
    for (std::string l; std::getline(in, l);)
      if (l.substr(0, 7).find_first_not_of(' ') != std::string::npos) ++lines;
  }
  const auto entries = std::count(csv.out.begin(), csv.out.end(), '\n') - 1;  // the header
  EXPECT_EQ(lines, 11);
  // Entries (the CSV's lines less its header) plus the left-out lines must add up to the eleven
  // numbered lines.
  EXPECT_EQ(static_cast<int>(entries + named.size()), lines) << csv.err << csv.out;
  EXPECT_NE(csv.err.find("export left out " + std::to_string(named.size()) + " of 11 lines"),
            std::string::npos)
      << csv.err;
  EXPECT_NE(csv.err.find("2 hold numbers the door counts as listed"), std::string::npos) << csv.err;
  EXPECT_NE(csv.err.find("did not read the 8 bytes hidden after a Ctrl-Z"), std::string::npos);
  EXPECT_NE(stats.err.find("stats left out " + std::to_string(named.size()) + " of 11 lines"),
            std::string::npos)
      << stats.err;
  EXPECT_NE(stats.out.find("entries: " + std::to_string(entries) + "\n"), std::string::npos)
      << stats.out;
  // check must report something on each line export left out.
  for (const int n : named)
    EXPECT_NE(check.out.find(":" + std::to_string(n) + ": "), std::string::npos) << n << " not in\n"
                                                                                 << check.out;
  // The same note with -o, and none for a clean list.
  const Ran to_file = run_tool(path, {"export", "json", "-o", (dir.path() / "out.json").string()});
  // -o changes where the entries go, not the note: standard error must match the CSV run's
  // exactly.
  EXPECT_EQ(to_file.err, csv.err);
  const fs::path clean = dir.write("CLEAN.TXT", A + B);
  // A clean list gets no note from export or from stats.
  EXPECT_EQ(run_tool(clean, {"export", "csv"}).err, "");
  EXPECT_EQ(run_tool(clean, {"stats"}).err, "");
}

// ------------------------------------------------------------ the rewrite

TEST(DryRun, ChangesNothingAndPrintsWhatTheRealRunDoes) {
  // Work for every command: out of order, a lone LF, an unended line and two trailing Ctrl-Z. dup
  // gives dedupe a repeat to remove.
  const std::string before = C + A + "x\nno end\x1a\x1a";
  const std::string dup = C + A + rec("Again", "555-100-1000");
  const std::vector<std::pair<std::vector<std::string>, std::string>> runs = {
      {{"sort"}, before},
      {{"dedupe"}, dup},
      {{"repair"}, before},
      {{"repair", "--unhide"}, A + "\x1a" + B},
      {{"remove", "2"}, before},
      {{"remove", "--match", "ALPHA"}, before},
      {{"add", "Dry", "555", "900", "9000"}, before},
  };
  for (const auto& [args, list] : runs) {
    SCOPED_TRACE(testing::PrintToString(args));
    test::TempDir dir;
    const fs::path path = dir.write("BBS.TXT", list);
    ::chmod(path.c_str(), 0640);
    // The folder's listing before the dry run, which must add no backup or temporary file.
    const auto names = folder_names(dir.path());
    std::vector<std::string> dry = args;
    dry.push_back("--dry-run");
    const Ran d = run_tool(path, dry);
    EXPECT_EQ(d.code, 0) << d.err;
    EXPECT_EQ(dir.read("BBS.TXT"), list);
    EXPECT_EQ(folder_names(dir.path()), names);
    EXPECT_NE(d.out.find("nothing changed (--dry-run)"), std::string::npos) << d.out;
    const Ran real = run_tool(path, args);
    EXPECT_EQ(real.code, 0) << real.err;
    // The real run must change the list, so that its report has lines to compare with the dry
    // run's.
    EXPECT_NE(dir.read("BBS.TXT"), list);
    // Each line the real run reports, the dry run printed before, in the
    // conditional.
    const std::vector<std::pair<std::string, std::string>> would = {
        {"removed line", "would remove line"},
        {"moved line", "would move line"},
        {"removed the Ctrl-Z", "would remove the Ctrl-Z"},
        {"LF made CR LF", "LF would be made CR LF"},
        {"line end added", "line end would be added"},
        {"removed 2 Ctrl-Z", "would remove 2 Ctrl-Z"}};
    // Summary lines, which start with the list's path, and the "added: " line are skipped. Every
    // other line is put in its conditional form and must appear whole in the dry run's output.
    std::istringstream lines(real.out);
    int said = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(path.string()) || line.starts_with("added: ")) continue;
      for (const auto& [done, conditional] : would)
        if (const auto at = line.find(done); at != std::string::npos)
          line.replace(at, done.size(), conditional);
      EXPECT_NE(d.out.find(line + "\n"), std::string::npos) << line << "\nnot in\n" << d.out;
      EXPECT_NE(line.find("would"), std::string::npos) << line;
      ++said;
    }
    // add's only report is its "added: " line, skipped in the loop, so it is excused from the
    // count and checked as "would add" instead.
    EXPECT_GT(said + (args[0] == "add" ? 1 : 0), 0);
    if (args[0] == "add") {
      EXPECT_NE(d.out.find("would add: Dry"), std::string::npos);
    }
  }
}

// restore puts the list before the last change back, and keeps the one it
// replaces as the backup: a second restore undoes the first.
TEST(Restore, PutsTheBackupBackAndASecondRestoreUndoesIt) {
  test::TempDir dir;
  const fs::path path = dir.write("BBS.TXT", C + A + B);
  // Before any change there is no backup: restore exits 2 and names the missing .bak.
  const Ran none = run_tool(path, {"restore"});
  EXPECT_EQ(none.code, 2);
  EXPECT_NE(none.err.find(path.string() + ".bak: No such file or directory; there is no earlier"),
            std::string::npos)
      << none.err;
  // remove 1 makes the first backup, C + A + B.
  ASSERT_EQ(run_tool(path, {"remove", "1"}).code, 0);
  ASSERT_EQ(dir.read("BBS.TXT"), A + B);

  const Ran dry = run_tool(path, {"restore", "--dry-run"});
  EXPECT_EQ(dry.code, 0) << dry.err;
  // Counted against the current list A + B: nothing goes, and C comes back.
  EXPECT_NE(
      dry.out.find("would restore " + path.string() + ".bak: 0 lines of the list go, 1 comes back"),
      std::string::npos)
      << dry.out;
  EXPECT_EQ(dir.read("BBS.TXT"), A + B);

  const Ran first = run_tool(path, {"restore"});
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(dir.read("BBS.TXT"), C + A + B);
  // Restore swaps the two: the list it replaced becomes the backup.
  EXPECT_EQ(dir.read("BBS.TXT.bak"), A + B);
  const Ran second = run_tool(path, {"restore"});
  EXPECT_EQ(second.code, 0) << second.err;
  // The second restore reports the reverse counts and swaps back again.
  EXPECT_NE(second.out.find("1 line of the list go, 0 come back"), std::string::npos) << second.out;
  EXPECT_EQ(dir.read("BBS.TXT"), A + B);
  EXPECT_EQ(dir.read("BBS.TXT.bak"), C + A + B);
  // A backup that is the list already changes nothing.
  dir.write("BBS.TXT.bak", A + B);
  // A backup equal to the list: restore reports nothing to change.
  EXPECT_NE(run_tool(path, {"restore"}).out.find("nothing to change"), std::string::npos);
}

TEST(CommandLine, VersionAndAHintAtTheFolderWhenTheListIsMissingHere) {
  std::ostringstream out, err;
  EXPECT_EQ(tool::run({"--version"}, out, err), 0);
  // The version line starts with the tool's name and holds at least one digit; no particular
  // version is required.
  EXPECT_TRUE(out.str().starts_with("velloquard-list ")) << out.str();
  EXPECT_NE(out.str().find_first_of("0123456789"), std::string::npos) << out.str();

  test::TempDir dir;
  const fs::path was = fs::current_path();
  // The working folder is shared by the whole process, so it is put back straight after the run,
  // before any check, and later tests run where they started.
  fs::current_path(dir.path());
  std::ostringstream out2, err2;
  // Neither -f nor -C: the tool looks for BBS.TXT in the working folder, which is empty here.
  const int code = tool::run({"show"}, out2, err2);
  fs::current_path(was);
  EXPECT_EQ(code, 2);
  // The full path, and where to look.
  EXPECT_EQ(err2.str(), "velloquard-list: " + (dir.path() / "BBS.TXT").string() +
                            ": No such file or directory; give the door's folder with -C DIR, or "
                            "run this in it\n");
}

TEST(Rewrite, KeepsModeAndBackupAndRemovesLeftovers) {
  test::TempDir dir;
  const fs::path path = dir.write("BBS.TXT", C + A);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // What a run killed before its rename leaves beside the list.
  dir.write("BBS.TXT.velloquard-list.99999.tmp", "half a list");
  // Named like the tool's own temporary list and backup. The real run must remove both and name
  // the first on standard error.
  dir.write("BBS.TXT.velloquard-list.99999.bak.tmp", "old");
  // A .tmp outside the tool's naming must stay.
  dir.write("BBS.TXT.other.tmp", "not ours");
  // What a door killed while it put its note in place leaves.
  dir.write("BBS.TXT.pending.Xy12Ab34.tmp", "velloquard-append 1 2");
  // A pending note's temporary file sits beside these; the folder listing after the sort shows it
  // gone too.
  const Ran dry = run_tool(path, {"sort", "--dry-run"});
  // The dry run removes none of them.
  EXPECT_TRUE(fs::exists(dir.path() / "BBS.TXT.velloquard-list.99999.tmp"))
      << "a dry run removed a file";
  const Ran r = run_tool(path, {"sort"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("BBS.TXT.velloquard-list.99999.tmp, left by a run that was stopped"),
            std::string::npos)
      << r.err;
  // Afterwards only the list, its backup and the foreign .tmp remain.
  EXPECT_EQ(folder_names(dir.path()),
            (std::vector<std::string>{"BBS.TXT", "BBS.TXT.bak", "BBS.TXT.other.tmp"}));
  EXPECT_EQ(dir.read("BBS.TXT"), A + C);
  EXPECT_EQ(dir.read("BBS.TXT.bak"), C + A);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The rewritten list keeps the 0640 mode of the file it replaced.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The next change keeps the list it replaced.
  ASSERT_EQ(run_tool(path, {"remove", "1"}).code, 0);
  // The backup now holds A + C, the list as it was just before this change.
  EXPECT_EQ(dir.read("BBS.TXT.bak"), A + C);
}

TEST(Rewrite, WaitsForTheListsLock) {
  test::TempDir dir;
  const fs::path path = dir.write("BBS.TXT", C + A);
  list::Error error;
  // The test holds the list's lock itself, as a door would while appending.
  auto lock = list::ListLock::take(path.string(), {}, error);
  ASSERT_TRUE(lock) << error;
  Ran r{};
  // The tool runs on a thread of this process, so the lock waiter looked for is this process's id.
  std::thread tool([&] { r = run_tool(path, {"sort"}); });
  EXPECT_TRUE(test::wait_for_lock_waiter(::getpid(), path)) << "the tool never waited";
  // Under the lock a door may append; the tool's list must then hold it.
  ASSERT_EQ(::pwrite(lock->fd(), B.data(), B.size(), static_cast<off_t>(C.size() + A.size())),
            static_cast<ssize_t>(B.size()));
  // B was appended through the lock's descriptor at the end of the 146-byte list. Finding it in
  // the file with nothing sorted shows the tool is still waiting, not rewriting.
  EXPECT_EQ(dir.read("BBS.TXT"), C + A + B) << "the tool did not wait";
  lock->release();
  tool.join();
  EXPECT_EQ(r.code, 0) << r.err;
  // After release, the tool's list includes the appended B: all three come out sorted.
  EXPECT_EQ(dir.read("BBS.TXT"), A + B + C);
}

// A door killed while adding leaves its record hidden behind a Ctrl-Z at
// the end of the list, and a note beside the list naming the file. A new
// list has another name for the door to find in a note: it goes without
// those bytes, so that the next add is not refused for text it cannot see.
TEST(Rewrite, LeavesOutWhatAnAddThatWasStoppedLeft) {
  const std::string meant = rec("Stopped", "555-900-9000");
  // The Ctrl-Z replaces the record's first byte and 30 more bytes follow it: 31 bytes, the count
  // the reports give.
  const std::string remains = "\x1a" + meant.substr(1, 30);
  // A note names the list by device and inode, then the offset where the add began and the
  // record's size, followed by the record itself. The offset here is 146, the size of C + A.
  const auto note_for = [](const fs::path& file, std::size_t offset, const std::string& bytes) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return "velloquard-append " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) +
           " " + std::to_string(offset) + " " + std::to_string(bytes.size()) + "\n" + bytes + "\n";
  };
  test::TempDir dir;
  const fs::path path = dir.write("BBS.TXT", C + A + remains);
  const fs::path note = dir.path() / "BBS.TXT.pending";
  dir.write("BBS.TXT.pending", note_for(path, C.size() + A.size(), meant));

  // check ties the hidden bytes to the stopped add through the note, instead of only reporting
  // hidden text.
  const Ran checked = run_tool(path, {"check"});
  EXPECT_NE(checked.out.find("an add that was stopped midway left them"), std::string::npos)
      << checked.out;
  const Ran dry = run_tool(path, {"sort", "--dry-run"});
  EXPECT_NE(dry.out.find("would drop the 31 bytes hidden at the end by an add"), std::string::npos)
      << dry.out;
  // The dry run leaves both the list and the note alone.
  EXPECT_EQ(dir.read("BBS.TXT"), C + A + remains);
  EXPECT_TRUE(fs::exists(note));

  const Ran sorted = run_tool(path, {"sort"});
  ASSERT_EQ(sorted.code, 0) << sorted.err;
  EXPECT_NE(sorted.out.find("dropped the 31 bytes"), std::string::npos) << sorted.out;
  EXPECT_EQ(dir.read("BBS.TXT"), A + C);
  // The dropped bytes survive in the backup, which holds the list exactly as it was.
  EXPECT_EQ(dir.read("BBS.TXT.bak"), C + A + remains);
  EXPECT_FALSE(fs::exists(note)) << "the note of the old list outlives it";
  // An add after the rewrite succeeds, with the sorted lines left in front of it.
  const Ran added = run_tool(path, {"add", "After", "555", "901", "9001"});
  EXPECT_EQ(added.code, 0) << added.out << added.err;
  EXPECT_EQ(dir.read("BBS.TXT").substr(0, A.size() + C.size()), A + C);

  // Text after a Ctrl-Z that no note accounts for is the sysop's: kept.
  for (const bool other_file : {false, true}) {
    SCOPED_TRACE(other_file ? "the note names another file" : "no note");
    test::TempDir plain;
    const fs::path p = plain.write("BBS.TXT", C + A + remains);
    // The note is built from the folder's device and inode, not the list's, so it names another
    // file and accounts for nothing.
    if (other_file)
      plain.write("BBS.TXT.pending", note_for(plain.path(), C.size() + A.size(), meant));
    ASSERT_EQ(run_tool(p, {"sort"}).code, 0);
    // With no note that fits, the hidden bytes stay, after the sorted lines.
    EXPECT_EQ(plain.read("BBS.TXT"), A + C + remains);
  }
}

}  // namespace
}  // namespace vq
