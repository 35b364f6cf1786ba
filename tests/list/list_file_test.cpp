// The list file BBS.TXT through the real file system: reading it as a DOS
// text-mode stream would, counting its pages, the phone-key test, and
// appending records so that the file stays DOS text and is left exactly as it
// was when the write cannot be finished.
#include "list/list_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "list/store.hpp"
#include "tests/support/door_process.hpp"
#include "tests/support/labels.hpp"

namespace vq::list {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using vq::test::TempDir;

const std::string kZ = "\x1a";  // DOS end-of-text mark
const std::string kStamp = "Sat Mar 05 14:03:09 1994";
// The stamp as it lands on disk, after the number.
const std::string kAdded = "   Added Sat Mar 05 14:03:09 1994\r\n";
// "My BBS", 555-123-4567 with kStamp, as it lands on disk.
const std::string kRecord =
    "My BBS" + std::string(20, ' ') + "555-123-4567   Added Sat Mar 05 14:03:09 1994\r\n";

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// `n` short numbered lines with CR LF.
std::string numbered(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += "entry " + std::to_string(i) + "\r\n";
  return out;
}

fs::path list_path(const TempDir& dir) { return dir.path() / kListFile; }

// Every piece the reader gives for the list file, in order.
std::vector<std::string> read_pieces(const fs::path& file) {
  Error error;
  const auto list = list_open_read(file.c_str(), &error);
  EXPECT_NE(list, nullptr) << error.text();
  if (!list) return {};
  std::vector<std::string> pieces;
  char line[kLineBuffer];
  for (std::size_t n; (n = list->next_line(line)) > 0;) {
    EXPECT_EQ(n, std::strlen(line)) << "the count and the terminating zero disagree";
    pieces.emplace_back(line, n);
  }
  EXPECT_TRUE(list->at_end());
  EXPECT_EQ(list->error(), 0);
  return pieces;
}

PageCount count_pages(const fs::path& file) {
  const auto list = list_open_read(file.c_str());
  EXPECT_NE(list, nullptr);
  return list ? list_count_pages(*list) : PageCount{-1, -1};
}

bool has_phone(const fs::path& file, const char* key) {
  Error error;
  const PhoneCheck check = FileListStore(file).has_phone(key, error);
  EXPECT_NE(check, PhoneCheck::failed) << error.text();
  EXPECT_TRUE(error.empty()) << error.text();
  return check == PhoneCheck::found;
}

// ------------------------------------------------------------------ reading

TEST(ListStream, ReadsDosTextInPiecesOf79) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"empty file", "", {}},
      {"CR LF lines", "abc\r\ndef\r\n", {"abc\n", "def\n"}},
      {"LF-only lines", "abc\ndef\n", {"abc\n", "def\n"}},
      {"empty lines", "\r\n\r\n", {"\n", "\n"}},
      {"CR anywhere is dropped", "a\rb\r\r\n\rc\r\n", {"ab\n", "c\n"}},
      {"last line without line end", "a\r\nb", {"a\n", "b"}},
      {"last line ending in a lone CR", "a\r\nb\r", {"a\n", "b"}},
      {"Ctrl-Z ends the text", "a\r\n" + kZ + "b\r\n", {"a\n"}},
      {"Ctrl-Z inside a line", "ab" + kZ + "cd\r\n", {"ab"}},
      {"only Ctrl-Z", kZ + "a\r\n", {}},
      {"CP437 bytes pass", "\xb0\xdb\xfe\r\n", {"\xb0\xdb\xfe\n"}},
      {"78 characters fit with their LF", repeat('x', 78) + "\r\n", {repeat('x', 78) + "\n"}},
      {"79 characters leave the LF for the next read",
       repeat('x', 79) + "\r\nz\r\n",
       {repeat('x', 79), "\n", "z\n"}},
      {"100 characters come in two pieces",
       repeat('x', 100) + "\r\n",
       {repeat('x', 79), repeat('x', 21) + "\n"}},
      {"158 characters: two full pieces and the LF",
       repeat('x', 158) + "\r\n",
       {repeat('x', 79), repeat('x', 79), "\n"}},
      {"long last line without line end", repeat('x', 90), {repeat('x', 79), repeat('x', 11)}},
      {"a CR takes no room in a piece",
       repeat('x', 78) + "\ryy\r\n",
       {repeat('x', 78) + "y", "y\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    EXPECT_EQ(read_pieces(dir.write(kListFile, c.bytes)), c.pieces);
  }
}

// The reader works from a large block; what straddles the block boundary
// must come out as if there were none.
TEST(ListStream, BlockBoundaryIsInvisible) {
  // Lines of 78 characters with CR LF, up to 16 bytes before the boundary.
  std::string head;
  std::vector<std::string> head_pieces;
  for (int i = 0; head.size() + 80 <= ListStream::kBlock - 16; ++i) {
    std::string line = "line " + std::to_string(i);
    line.resize(78, '.');
    head += line + "\r\n";
    head_pieces.push_back(line + "\n");
  }
  const std::size_t left = ListStream::kBlock - head.size();
  ASSERT_GE(left, 16u);
  ASSERT_LT(left, 96u);
  struct Case {
    const char* name;
    std::string tail;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"CR last in the block, LF first in the next",
       repeat('a', left - 1) + "\r\nnext\r\n",
       {repeat('a', left - 1) + "\n", "next\n"}},
      {"line end exactly at the boundary",
       repeat('a', left - 2) + "\r\nnext\r\n",
       {repeat('a', left - 2) + "\n", "next\n"}},
      {"Ctrl-Z first in the next block",
       repeat('a', left - 2) + "\r\n" + kZ + "hidden\r\n",
       {repeat('a', left - 2) + "\n"}},
      {"a piece across the boundary",
       repeat('a', 100) + "\r\n",
       {repeat('a', 79), repeat('a', 21) + "\n"}},
      {"last line without line end in the next block",
       repeat('a', 120),
       {repeat('a', 79), repeat('a', 41)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> expected = head_pieces;
    expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
    EXPECT_EQ(read_pieces(dir.write(kListFile, head + c.tail)), expected);
  }
}

TEST(ListStream, ReadAtTheEndLeavesTheBufferAlone) {
  for (const std::string& bytes : {""s, "a\r\n"s, "a"s, "a\r\n" + kZ + "b\r\n"}) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    TempDir dir;
    const auto list = list_open_read(dir.write(kListFile, bytes).c_str());
    ASSERT_NE(list, nullptr);
    char line[kLineBuffer];
    while (list->next_line(line) > 0) {
    }
    EXPECT_TRUE(list->at_end());
    std::memset(line, '#', sizeof line);
    for (int again = 0; again < 2; ++again) EXPECT_EQ(list->next_line(line), 0u);
    EXPECT_EQ(std::string(line, sizeof line), repeat('#', kLineBuffer));
  }
}

TEST(ListStream, OpenSaysWhyItCannot) {
  TempDir dir;
  fs::create_directory(dir.path() / "folder");
  for (const fs::path& p : {dir.path() / "missing", dir.path() / "folder"}) {
    SCOPED_TRACE(p.filename().string());
    Error error;
    EXPECT_EQ(list_open_read(p.c_str(), &error), nullptr);
    // The file and the reason as fields, and written out as "PATH: REASON".
    EXPECT_EQ(error.path, p.string());
    EXPECT_EQ(error.err, p.filename() == "missing" ? ENOENT : EINVAL);
    EXPECT_FALSE(error.reason().empty());
    EXPECT_EQ(error.text(), p.string() + ": " + error.reason());
  }
}

// ----------------------------------------------------------------- counting

TEST(ListCountPages, TwentyLinesToAPage) {
  struct Case {
    const char* name;
    std::string bytes;
    long long pagers;
    long long entry_count;
  };
  const std::vector<Case> cases = {
      {"0 lines", "", 1, 0},
      {"1 line", numbered(1), 1, 1},
      {"20 lines", numbered(20), 1, 20},
      {"21 lines", numbered(21), 2, 1},
      {"40 lines", numbered(40), 2, 20},
      {"41 lines", numbered(41), 3, 1},
      {"21st line without line end", numbered(20) + "last", 2, 1},
      {"LF-only lines", "a\nb\nc\n", 1, 3},
      {"empty lines count", "\r\n\r\n\r\n", 1, 3},
      {"Ctrl-Z after 20 of 30 lines", numbered(20) + kZ + numbered(10), 1, 20},
      {"trailing Ctrl-Z", numbered(21) + kZ, 2, 1},
      {"a 100-character line counts twice", numbered(19) + repeat('x', 100) + "\r\n", 2, 1},
      {"a 79-character line counts twice", numbered(19) + repeat('x', 79) + "\r\n", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const PageCount count = count_pages(dir.write(kListFile, c.bytes));
    EXPECT_EQ(count.pagers, c.pagers);
    EXPECT_EQ(count.entry_count, c.entry_count);
  }
}

// ------------------------------------------------------------ the phone key

TEST(ListHasPhone, SubstringOfEachPiece) {
  const std::string entry = kRecord;  // "My BBS ... 555-123-4567   Added ... 1994"
  struct Case {
    const char* name;
    std::string bytes;
    const char* key;
    bool found;
  };
  const std::vector<Case> cases = {
      {"the number", numbered(3) + entry, "555-123-4567", true},
      {"another number", numbered(3) + entry, "555-123-4568", false},
      {"a shorter key inside a longer number", entry, "55-123-4567", true},
      {"the name is searched too", entry, "My BBS", true},
      {"the date is searched too", entry, "Mar 05", true},
      {"empty parts match no ordinary entry", numbered(3) + entry, "--", false},
      {"empty parts match a line holding --", numbered(3) + "x--y\r\n" + entry, "--", true},
      {"last line without line end", numbered(3) + "Old BBS   555-123-4567", "555-123-4567", true},
      {"first line", entry + numbered(3), "555-123-4567", true},
      {"a line after Ctrl-Z is not searched", numbered(3) + kZ + entry, "555-123-4567", false},
      {"a stray CR inside the number is dropped", "555-\r123-4567\r\n", "555-123-4567", true},
      {"empty file", "", "555-123-4567", false},
      // Each 79-character piece is searched on its own, as the line reader
      // hands them over: a number across the cut is not seen.
      {"key across the cut of a long line", repeat('n', 70) + "555-123-4567\r\n", "555-123-4567",
       false},
      {"key wholly in the second piece", repeat('n', 80) + "555-123-4567\r\n", "555-123-4567",
       true},
      {"key ending at the cut", repeat('n', 67) + "555-123-4567\r\n", "555-123-4567", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    EXPECT_EQ(has_phone(dir.write(kListFile, c.bytes), c.key), c.found);
  }
}

TEST(ListHasPhone, MissingFileHoldsNothingAndFolderFails) {
  TempDir dir;
  Error error;
  FileListStore store(list_path(dir));
  EXPECT_EQ(store.has_phone("555-123-4567", error), PhoneCheck::not_found);
  EXPECT_TRUE(error.empty()) << error.text();
  EXPECT_FALSE(fs::exists(list_path(dir))) << "looking must not create the file";

  fs::create_directory(list_path(dir));
  EXPECT_EQ(store.has_phone("555-123-4567", error), PhoneCheck::failed);
  EXPECT_NE(error.text().find(kListFile), std::string::npos) << error.text();
}

// Permissions do not stop root, and the tests may well run as root (CI
// does): then `op` runs in a child that has dropped to an ordinary user.
// Returns what `op` returned.
constexpr int kCannotDrop = 99;  // no ordinary user to become (a user namespace without one)

int as_ordinary_user(const std::function<int()>& op) {
  if (::geteuid() != 0) return op();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(kCannotDrop);
    ::_exit(op());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Lets the ordinary user into a test folder (TempDir makes it private).
void open_up(const TempDir& dir) {
  fs::permissions(dir.path(), fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
}

TEST(ListHasPhone, UnreadableFileFails) {
  TempDir dir;
  open_up(dir);
  const fs::path file = dir.write(kListFile, kRecord);
  fs::permissions(file, fs::perms::none);
  const int result = as_ordinary_user([&] {
    Error error;
    const PhoneCheck check = FileListStore(file).has_phone("555-123-4567", error);
    return check == PhoneCheck::failed && !error.empty() ? 0 : 1;
  });
  if (result == kCannotDrop) GTEST_SKIP() << "cannot drop root's rights here";
  EXPECT_EQ(result, 0);
}

// ---------------------------------------------------------------- the stamp

TEST(AddedStamp, DosDateLayout) {
  struct Case {
    int wday, mday, mon, year, hour, min, sec;
    const char* text;
  };
  const std::vector<Case> cases = {
      {6, 5, 2, 94, 14, 3, 9, "Sat Mar 05 14:03:09 1994"},
      {0, 1, 0, 106, 0, 0, 0, "Sun Jan 01 00:00:00 2006"},
      {5, 31, 11, 99, 23, 59, 59, "Fri Dec 31 23:59:59 1999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::tm t{};
    t.tm_wday = c.wday;
    t.tm_mday = c.mday;
    t.tm_mon = c.mon;
    t.tm_year = c.year;
    t.tm_hour = c.hour;
    t.tm_min = c.min;
    t.tm_sec = c.sec;
    EXPECT_EQ(added_stamp(t), c.text);
  }
}

// ---------------------------------------------------------------- appending

// Appends as the add form does: the page count moves on with each record added.
bool append(const fs::path& file, const char* name, PageCount& count, Error& error,
            const char* area = "555", const char* prefix = "123", const char* last4 = "4567") {
  FileListStore store(file);
  if (store.append({name, area, prefix, last4, kStamp}, error) != AppendResult::added) return false;
  count_one_more(count);
  return true;
}

TEST(ListAppend, RecordLayout) {
  struct Case {
    const char* name;
    const char* area;
    const char* prefix;
    const char* last4;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"My BBS", "555", "123", "4567",
       "My BBS                    555-123-4567   Added Sat Mar 05 14:03:09 1994\r\n"},
      {"Sixteen Chars BB", "555", "123", "4567",
       "Sixteen Chars BB" + repeat(' ', 10) + "555-123-4567" + kAdded},
      {"", "555", "123", "4567", repeat(' ', 26) + "555-123-4567" + kAdded},
      {"Twenty-five characters ok", "555", "123", "4567",
       "Twenty-five characters ok 555-123-4567" + kAdded},
      {"Exactly twenty-six chars!!", "555", "123", "4567",
       "Exactly twenty-six chars!!555-123-4567" + kAdded},
      {"A name longer than twenty-six", "555", "123", "4567",
       "A name longer than twenty-six555-123-4567" + kAdded},
      {"Short", "55", "123", "4567", "Short" + repeat(' ', 21) + "55-123-4567" + kAdded},
      {"Empty parts", "", "", "", "Empty parts" + repeat(' ', 15) + "--" + kAdded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PageCount count;
    Error error;
    ASSERT_TRUE(append(list_path(dir), c.name, count, error, c.area, c.prefix, c.last4))
        << error.text();
    EXPECT_EQ(dir.read(kListFile), c.line);
  }
}

// What is already in the file decides what goes before the record: a dropped
// Ctrl-Z tail, or the line end an unended last line lacks.
TEST(ListAppend, EndOfFileIsMadeReadyForTheRecord) {
  const std::string big = numbered(60);  // more than the 512 bytes looked at
  ASSERT_GT(big.size(), 512u);
  struct Case {
    const char* name;
    bool create;  // whether BBS.TXT exists before
    std::string before;
    std::string after;
    bool visible;  // whether a reader sees the new record
  };
  const std::vector<Case> cases = {
      {"missing file is created", false, "", kRecord, true},
      {"empty file", true, "", kRecord, true},
      {"CR LF ended", true, "A\r\n", "A\r\n" + kRecord, true},
      {"LF ended stays as it is", true, "A\n", "A\n" + kRecord, true},
      {"one trailing Ctrl-Z dropped", true, "A\r\n" + kZ, "A\r\n" + kRecord, true},
      {"several trailing Ctrl-Z dropped", true, "A\r\n" + kZ + kZ + kZ, "A\r\n" + kRecord, true},
      {"only Ctrl-Z", true, kZ + kZ, kRecord, true},
      {"unended last line", true, "A\r\nx", "A\r\nx\r\n" + kRecord, true},
      {"last line ending in CR", true, "A\r\nx\r", "A\r\nx\r\n" + kRecord, true},
      {"unended last line before Ctrl-Z", true, "x" + kZ, "x\r\n" + kRecord, true},
      {"CR before Ctrl-Z", true, "x\r" + kZ + kZ, "x\r\n" + kRecord, true},
      {"large file, unended", true, big + "x", big + "x\r\n" + kRecord, true},
      {"large file, Ctrl-Z tail", true, big + kZ, big + kRecord, true},
      {"large file, 511 bytes of Ctrl-Z tail", true, big + repeat('\x1a', 511), big + kRecord,
       true},
      {"large file, 512 bytes of Ctrl-Z tail", true, big + repeat('\x1a', 512), big + kRecord,
       true},
      {"large file, 1000 bytes of Ctrl-Z tail", true, big + repeat('\x1a', 1000), big + kRecord,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = list_path(dir);
    if (c.create) dir.write(kListFile, c.before);
    const PageCount start = c.create ? count_pages(file) : PageCount{};
    PageCount count = start;
    Error error;
    ASSERT_TRUE(append(file, "My BBS", count, error)) << error.text();
    EXPECT_TRUE(error.empty()) << error.text();
    EXPECT_EQ(dir.read(kListFile), c.after);
    EXPECT_EQ(has_phone(file, "555-123-4567"), c.visible);
    PageCount moved = start;
    count_one_more(moved);
    EXPECT_EQ(count.pagers, moved.pagers);
    EXPECT_EQ(count.entry_count, moved.entry_count);
    if (c.visible) {
      // The running count stays what a fresh start-up count would say.
      const PageCount recount = count_pages(file);
      EXPECT_EQ(recount.pagers, count.pagers);
      EXPECT_EQ(recount.entry_count, count.entry_count);
    }
  }
}

TEST(ListAppend, CountAdvancesLikeTheStartUpCount) {
  struct Case {
    PageCount before;
    PageCount after;
  };
  const std::vector<Case> cases = {
      {{1, 0}, {1, 1}}, {{1, 19}, {1, 20}}, {{1, 20}, {2, 1}}, {{3, 7}, {3, 8}}, {{3, 20}, {4, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.before.pagers) + "/" + std::to_string(c.before.entry_count));
    TempDir dir;
    PageCount count = c.before;
    Error error;
    ASSERT_TRUE(append(list_path(dir), "My BBS", count, error)) << error.text();
    EXPECT_EQ(count.pagers, c.after.pagers);
    EXPECT_EQ(count.entry_count, c.after.entry_count);
  }
}

TEST(ListAppend, AppendsInARowKeepWholeDosLines) {
  TempDir dir;
  const fs::path file = dir.write(kListFile, "A\r\n" + kZ);
  PageCount count = count_pages(file);
  Error error;
  ASSERT_TRUE(append(file, "First BBS", count, error, "111", "222", "3333")) << error.text();
  ASSERT_TRUE(append(file, "Second BBS", count, error, "444", "555", "6666")) << error.text();
  EXPECT_EQ(dir.read(kListFile),
            "A\r\n"
            "First BBS                 111-222-3333   Added Sat Mar 05 14:03:09 1994\r\n"
            "Second BBS                444-555-6666   Added Sat Mar 05 14:03:09 1994\r\n");
  EXPECT_EQ(count.pagers, 1);
  EXPECT_EQ(count.entry_count, 3);
  EXPECT_TRUE(has_phone(file, "111-222-3333"));
  EXPECT_TRUE(has_phone(file, "444-555-6666"));
}

// The number of node `node`'s `i`th entry in the tests where nodes race:
// every entry has a number of its own.
std::string race_prefix(int node) { return std::to_string(100 + node); }
std::string race_last4(long i) {
  char text[16];
  std::snprintf(text, sizeof text, "%04ld", i % 10000);
  return text;
}

// Several nodes adding at once: every record lands whole, on its own line.
TEST(ListAppend, ConcurrentNodesKeepWholeLines) {
  constexpr int kNodes = 4;
  constexpr int kEach = 25;
  TempDir dir;
  const fs::path file = dir.write(kListFile, "A\r\n" + kZ);
  std::vector<pid_t> children;
  for (int node = 0; node < kNodes; ++node) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      PageCount count;
      Error error;
      for (int i = 0; i < kEach; ++i) {
        const std::string name = "Node " + std::to_string(node) + " entry " + std::to_string(i);
        if (!append(file, name.c_str(), count, error, "555", race_prefix(node).c_str(),
                    race_last4(i).c_str()))
          ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const std::string text = dir.read(kListFile);
  ASSERT_EQ(text.rfind("A\r\n", 0), 0u);
  std::vector<std::string> lines;
  for (std::size_t at = 3; at < text.size();) {
    const std::size_t end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "unended tail: " << text.substr(at);
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kNodes * kEach));
  std::vector<bool> seen(kNodes * kEach, false);
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    int node = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "Node %d entry %d", &node, &i), 2);
    ASSERT_TRUE(node >= 0 && node < kNodes && i >= 0 && i < kEach);
    EXPECT_EQ(line.size(), 71u);
    EXPECT_EQ(line.substr(26), "555-" + race_prefix(node) + "-" + race_last4(i) +
                                   "   Added Sat Mar 05 14:03:09 1994");
    EXPECT_FALSE(seen[node * kEach + i]) << "twice";
    seen[node * kEach + i] = true;
  }
}

TEST(ListAppend, FailureLeavesFileAndCount) {
  struct Case {
    const char* name;
    fs::path (*make)(const TempDir&);  // returns the path handed to the append
  };
  const std::vector<Case> cases = {
      {"path is a folder",
       [](const TempDir& d) {
         fs::create_directory(list_path(d));
         return list_path(d);
       }},
      {"folder does not exist", [](const TempDir& d) { return d.path() / "gone" / kListFile; }},
      {"a file stands where a folder should be",
       [](const TempDir& d) { return d.write("plain", "x\r\n") / kListFile; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = c.make(dir);
    PageCount count{2, 20};
    Error error;
    EXPECT_FALSE(append(path, "My BBS", count, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(count.pagers, 2);
    EXPECT_EQ(count.entry_count, 20);
  }
}

TEST(ListAppend, FailsInReadOnlyPlaces) {
  // The child reports: 0 refused with a reason, 1 written, 2 refused without one.
  auto try_append = [](const fs::path& file) {
    return as_ordinary_user([&] {
      PageCount count;
      Error error;
      if (append(file, "My BBS", count, error)) return 1;
      return !error.empty() && count.entry_count == 0 ? 0 : 2;
    });
  };
  {
    SCOPED_TRACE("read-only folder, no file yet");
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    const int result = try_append(list_path(dir));
    if (result == kCannotDrop) GTEST_SKIP() << "cannot drop root's rights here";
    EXPECT_EQ(result, 0);
    fs::permissions(dir.path(), fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(list_path(dir)));
  }
  {
    SCOPED_TRACE("read-only file");
    TempDir dir;
    open_up(dir);
    const std::string before = "A\r\n" + kZ;
    const fs::path file = dir.write(kListFile, before);
    fs::permissions(file, fs::perms::owner_read | fs::perms::others_read);
    EXPECT_EQ(try_append(file), 0);
    EXPECT_EQ(dir.read(kListFile), before);
  }
}

// What a child appending under a file-size limit reports back.
struct LimitedResult {
  bool ran = false;
  bool ok = true;
  bool error_given = false;
  PageCount count;
};

// Appends in a child process whose files may not grow past `limit` bytes, as
// on a full disk: the write stops partway and fails.
LimitedResult append_with_size_limit(const fs::path& file, rlim_t limit, PageCount start) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead
    const rlimit lim{limit, limit};
    LimitedResult r;
    if (::setrlimit(RLIMIT_FSIZE, &lim) == 0) {
      r.ran = true;
      r.count = start;
      Error error;
      r.ok = append(file, "My BBS", r.count, error);
      r.error_given = !error.empty();
    }
    const bool sent = ::write(pipe_fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    ::_exit(sent ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  LimitedResult r;
  const bool got = ::read(pipe_fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!got) r.ran = false;
  return r;
}

TEST(ListAppend, FullDiskLeavesFileByteForByte) {
  const std::string big = numbered(60);
  const std::vector<std::pair<const char*, std::string>> files = {
      {"empty", ""},
      {"CR LF ended", numbered(20)},
      {"trailing Ctrl-Z", numbered(20) + kZ},
      {"several trailing Ctrl-Z", "A\r\n" + kZ + kZ + kZ},
      {"only Ctrl-Z", kZ + kZ},
      {"unended last line", "A\r\nx"},
      {"last line ending in CR", "A\r\nx\r"},
      {"unended last line before Ctrl-Z", "A\r\nx" + kZ},
      {"large file with Ctrl-Z tail", big + kZ},
  };
  // How far past the old size the file may grow: never far enough for the
  // record (73 bytes, plus a line end for an unended line).
  const std::vector<rlim_t> room = {0, 1, 2, 30, 60};
  for (const auto& [name, before] : files) {
    for (const rlim_t extra : room) {
      SCOPED_TRACE(std::string(name) + ", room for " + std::to_string(extra) + " bytes");
      TempDir dir;
      const fs::path file = dir.write(kListFile, before);
      const PageCount start{2, 20};
      const LimitedResult r = append_with_size_limit(file, before.size() + extra, start);
      ASSERT_TRUE(r.ran) << "the child did not report";
      EXPECT_FALSE(r.ok);
      EXPECT_TRUE(r.error_given);
      EXPECT_EQ(r.count.pagers, start.pagers);
      EXPECT_EQ(r.count.entry_count, start.entry_count);
      EXPECT_EQ(dir.read(kListFile), before);
    }
  }
}

}  // namespace
}  // namespace vq::list

namespace vq::list {
namespace {

// Two nodes check the same number, both find it free, both confirm: the
// second append sees, under its lock, what the first one added since its
// check, and writes nothing.
TEST(ListAppend, NumberAddedByAnotherNodeSinceTheCheckIsRefused) {
  struct Case {
    const char* what;
    std::string start;
  };
  const Case cases[] = {
      {"empty file", ""},
      {"missing file", "(none)"},
      {"long file", std::string(40, 'x') + "\r\n" + std::string(3000, 'y') + "\r\n"},
      {"trailing Ctrl-Z", "Old Line\r\n\x1a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vq::test::TempDir dir;
    const std::string file = (dir.path() / kListFile).string();
    if (c.start != "(none)") dir.write(kListFile, c.start);
    Error error;
    FileListStore node_a(file);
    FileListStore node_b(file);
    ASSERT_EQ(node_a.has_phone("555-123-4567", error), PhoneCheck::not_found);
    ASSERT_EQ(node_b.has_phone("555-123-4567", error), PhoneCheck::not_found);
    EXPECT_EQ(node_a.append({"Node A", "555", "123", "4567", kStamp}, error), AppendResult::added);
    const std::string after_a = dir.read(kListFile);
    EXPECT_EQ(node_b.append({"Node B", "555", "123", "4567", kStamp}, error),
              AppendResult::duplicate);
    EXPECT_EQ(dir.read(kListFile), after_a);
    // Another number still goes in.
    EXPECT_EQ(node_b.append({"Node B", "555", "123", "9999", kStamp}, error), AppendResult::added);
  }
}

}  // namespace
}  // namespace vq::list

namespace vq::list {
namespace {

// Processes appending as fast as they can, killed (SIGKILL) at random
// moments and started again: the file holds whole records only. `name_size`
// sets the record size; the add form takes at most 16 characters.
struct KillResult {
  int kills = 0;
  std::size_t records = 0;
  std::vector<std::string> torn;  // lines that are not a whole record
};

KillResult append_under_fire(std::size_t name_size, int kills, unsigned seed) {
  constexpr int kWriters = 3;
  vq::test::TempDir dir;
  const std::string file = (dir.path() / kListFile).string();
  auto start_writer = [&](int writer) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      Error error;
      FileListStore store(file);
      // A number of its own for each record, however often the writer starts.
      for (long i = std::rand() % 10000;; ++i) {
        std::string name = "W" + std::to_string(writer) + "#" + std::to_string(i) + " ";
        name.resize(name_size, 'x');
        store.append({name, "555", race_prefix(writer), race_last4(i), kStamp}, error);
      }
    }
    return pid;
  };
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) writers.push_back(start_writer(w));
  std::srand(seed);
  KillResult r;
  for (; r.kills < kills; ++r.kills) {
    ::usleep(static_cast<useconds_t>(200 + std::rand() % 1500));
    const int w = std::rand() % kWriters;
    ::kill(writers[w], SIGKILL);
    ::waitpid(writers[w], nullptr, 0);
    writers[w] = start_writer(w);
  }
  for (const pid_t pid : writers) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  const std::string added = "   Added Sat Mar 05 14:03:09 1994";
  const std::size_t name_columns = std::max<std::size_t>(name_size, 26);
  // A writer's record: its name, a number "555-10W-NNNN", the stamp.
  auto whole = [&](const std::string& line) {
    if (line.size() != name_columns + 12 + added.size() || !line.ends_with(added) || line[0] != 'W')
      return false;
    const std::string number = line.substr(name_columns, 12);
    for (std::size_t i = 0; i < number.size(); ++i) {
      const bool dash = i == 3 || i == 7;
      if (dash ? number[i] != '-' : !std::isdigit(static_cast<unsigned char>(number[i])))
        return false;
    }
    return number.starts_with("555-10");
  };
  // What a reader shows now: whole records only.
  std::string shown;
  for (const std::string& piece : read_pieces(file)) {
    shown += piece;
    if (!piece.ends_with("\n")) continue;  // a long line comes in pieces
    shown.pop_back();
    if (!whole(shown)) r.torn.push_back("shown: " + shown.substr(0, 40));
    shown.clear();
  }
  if (!shown.empty()) r.torn.push_back("shown, unended: " + shown.substr(0, 40));
  // The next append (the next node) tidies up after a killed one: then the
  // file itself is whole records only, the last one included.
  Error error;
  std::string last = "W9 after";
  last.resize(name_size, 'x');
  EXPECT_EQ(FileListStore(file).append({last, "555", "109", "4567", kStamp}, error),
            AppendResult::added)
      << error.text();
  const std::string text = dir.read(kListFile);
  EXPECT_TRUE(text.ends_with(last + std::string(name_columns - name_size, ' ') + "555-109-4567" +
                             added + "\r\n"));
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (whole(line)) {
      ++r.records;
    } else {
      r.torn.push_back(testing::PrintToString(line.substr(0, 40)) + "... (" +
                       std::to_string(line.size()) + " bytes)");
    }
    at = end + 2;
  }
  return r;
}

VQ_LABELLED_TEST(stress, ListAppend, KilledWritersLeaveWholeRecordsOnly) {
  const unsigned seed = static_cast<unsigned>(::getpid());
  SCOPED_TRACE("seed " + std::to_string(seed));
  // The largest record the add form writes, and one of a few hundred bytes:
  // the kernel stops a buffered write between two pages of the page cache
  // when a fatal signal is pending, so a record that crosses a page boundary
  // can be cut short. It must stay hidden all the same.
  for (const std::size_t name_size : {std::size_t{26}, std::size_t{300}}) {
    SCOPED_TRACE("name of " + std::to_string(name_size) + " bytes");
    const KillResult r = append_under_fire(name_size, 150, seed);
    EXPECT_GT(r.records, 0u);
    EXPECT_TRUE(r.torn.empty()) << r.torn.size() << " torn, first: " << r.torn.front();
    std::printf("%d kills of appending processes, %zu records of %zu bytes, %zu torn\n", r.kills,
                r.records, name_size + 47, r.torn.size());
  }
}

}  // namespace
}  // namespace vq::list

namespace vq::list {
namespace {

// ------------------------------------------------ what a killed append leaves

const std::string kZZ = "\x1a";
const std::string kStampOnDisk = "   Added Sat Mar 05 14:03:09 1994\r\n";
// Another door's record, as it was meant to land.
const std::string kOther = "W0#1 xxx" + std::string(18, ' ') + "555-765-4321" + kStampOnDisk;
const std::string kMine =
    "My BBS" + std::string(20, ' ') + "555-123-4567   Added Sat Mar 05 14:03:09 1994\r\n";

std::string note_entry_for(const fs::path& file, long long offset, const std::string& meant,
                           unsigned long long ino_shift = 0) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  return "velloquard-append " + std::to_string(st.st_dev) + " " +
         std::to_string(st.st_ino + ino_shift) + " " + std::to_string(offset) + " " +
         std::to_string(meant.size()) + "\n" + meant + "\n";
}

fs::path note_path(const TempDir& dir) {
  return dir.path() / (std::string(kListFile) + kPendingSuffix);
}

// Leaves in `dir` what a door killed while appending `meant` after `before`
// leaves: the list with a Ctrl-Z over the record's first byte and `written`
// bytes of it, then `after`; and the note of that append beside the list.
// Returns the list's bytes.
std::string killed_append(const TempDir& dir, const std::string& before, const std::string& meant,
                          std::size_t written, const std::string& after = "",
                          unsigned long long ino_shift = 0, const std::string& note_head = "") {
  const std::string left = before + kZZ + meant.substr(1, written - 1) + after;
  const fs::path file = dir.write(kListFile, left);
  dir.write(
      std::string(kListFile) + kPendingSuffix,
      note_head + note_entry_for(file, static_cast<long long>(before.size()), meant, ino_shift));
  return left;
}

bool add_mine(const fs::path& file, Error& error, PageCount* count = nullptr) {
  PageCount local;
  return append(file, "My BBS", count ? *count : local, error);
}

TEST(ListAppend, KilledAppendNotedBesideTheListIsDropped) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> make;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"cut in the record", [](const TempDir& d) { killed_append(d, "A\r\n", kOther, 15); },
       "A\r\n" + kMine},
      {"cut after its CR",
       [](const TempDir& d) { killed_append(d, "A\r\n", kOther, kOther.size() - 1); },
       "A\r\n" + kMine},
      {"whole but not shown",
       [](const TempDir& d) { killed_append(d, "A\r\n", kOther, kOther.size()); }, "A\r\n" + kMine},
      {"only its Ctrl-Z", [](const TempDir& d) { killed_append(d, "A\r\n", kOther, 1); },
       "A\r\n" + kMine},
      {"after an unended line, its line end cut",
       [](const TempDir& d) { killed_append(d, "A", "\r\n" + kOther, 5); }, "A\r\n" + kMine},
      {"Ctrl-Z added after it",
       [](const TempDir& d) { killed_append(d, "A\r\n", kOther, 9, kZZ + kZZ); }, "A\r\n" + kMine},
      {"an older entry before it in the note",
       [](const TempDir& d) {
         const fs::path f = d.write(kListFile, "");
         killed_append(d, "A\r\n", kOther, 20, "", 0, note_entry_for(f, 0, "x\r\n"));
       },
       "A\r\n" + kMine},
      {"a torn entry after it in the note",
       [](const TempDir& d) {
         killed_append(d, "A\r\n", kOther, 20);
         std::ofstream(note_path(d), std::ios::app | std::ios::binary) << "velloquard-append 1 2 3";
       },
       "A\r\n" + kMine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make(dir);
    const PageCount start = count_pages(list_path(dir));
    PageCount count = start;
    Error error;
    ASSERT_TRUE(add_mine(list_path(dir), error, &count)) << error.text();
    EXPECT_EQ(dir.read(kListFile), c.after);
    EXPECT_FALSE(fs::exists(note_path(dir))) << "the note outlives the append";
    EXPECT_TRUE(has_phone(list_path(dir), "555-123-4567"));
    EXPECT_EQ(count.entry_count, start.entry_count + 1);
  }
}

// Text after a Ctrl-Z that no noted append of a door left is someone's: the
// add is refused (a record there could never be seen) and no byte changes.
TEST(ListAppend, NothingTheDoorDidNotWriteIsRemoved) {
  struct Case {
    const char* name;
    std::function<std::string(const TempDir&)> make;  // returns the list's bytes
    long long ctrl_z_at;
  };
  auto plain = [](std::string bytes) {
    return [bytes](const TempDir& d) {
      d.write(kListFile, bytes);
      return bytes;
    };
  };
  const std::vector<Case> cases = {
      {"an editor's Ctrl-Z, then a line added by hand", plain("A\r\n" + kZZ + "Hand 1\r\n"), 3},
      {"the same line without its line end", plain("A\r\n" + kZZ + "Hand 1"), 3},
      {"Ctrl-Z before several lines", plain("A\r\n" + kZZ + "B\r\nC\r\n"), 3},
      {"Ctrl-Z in mid-file and a run at the end", plain("A\r\n" + kZZ + "B\r\n" + kZZ + kZZ), 3},
      {"looks like a killed append, but no note", plain("A\r\n" + kZZ + kOther.substr(1, 14)), 3},
      {"the note is of another file",
       [](const TempDir& d) { return killed_append(d, "A\r\n", kOther, 15, "", 1); }, 3},
      {"a line added by hand after a killed append",
       [](const TempDir& d) { return killed_append(d, "A\r\n", kOther, 15, "Hand 1\r\n"); }, 3},
      {"the bytes are not those noted",
       [](const TempDir& d) {
         const std::string bytes = "A\r\n" + kZZ + "0#1 xxx Hand";
         const fs::path f = d.write(kListFile, bytes);
         d.write(std::string(kListFile) + kPendingSuffix, note_entry_for(f, 3, kOther));
         return bytes;
       },
       3},
      {"the noted offset holds no Ctrl-Z",
       [](const TempDir& d) {
         const std::string bytes = "A\r\n" + kZZ + kOther.substr(0, 10);
         const fs::path f = d.write(kListFile, bytes);
         d.write(std::string(kListFile) + kPendingSuffix, note_entry_for(f, 4, kOther));
         return bytes;
       },
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string before = c.make(dir);
    const bool noted = fs::exists(note_path(dir));
    const std::string note_before = noted ? dir.read(std::string(kListFile) + kPendingSuffix) : "";
    PageCount count{2, 20};
    Error error;
    EXPECT_FALSE(add_mine(list_path(dir), error, &count));
    EXPECT_EQ(dir.read(kListFile), before);
    EXPECT_NE(error.text().find("Ctrl-Z at byte " + std::to_string(c.ctrl_z_at) + " "),
              std::string::npos)
        << error.text();
    EXPECT_EQ(error.text().rfind(list_path(dir).string() + ": ", 0), 0u) << error.text();
    EXPECT_EQ(count.pagers, 2);
    EXPECT_EQ(count.entry_count, 20);
    EXPECT_EQ(fs::exists(note_path(dir)), noted);
    if (noted) {
      EXPECT_EQ(dir.read(std::string(kListFile) + kPendingSuffix), note_before);
    }
  }
}

TEST(ListAppend, FullDiskAfterAKilledAppendLeavesFileAndNoteByteForByte) {
  struct Case {
    const char* name;
    std::function<std::string(const TempDir&)> make;
  };
  const std::vector<Case> cases = {
      {"noted killed append",
       [](const TempDir& d) { return killed_append(d, "A\r\n", kOther, 15); }},
      {"noted killed append, whole",
       [](const TempDir& d) { return killed_append(d, "A\r\n", kOther, kOther.size()); }},
      {"noted killed append after Ctrl-Z",
       [](const TempDir& d) { return killed_append(d, "A\r\n" + kZZ + kZZ, kOther, 30); }},
      {"long list, noted killed append",
       [](const TempDir& d) { return killed_append(d, numbered(60), kOther, 30); }},
      {"an editor's Ctrl-Z, then a line added by hand",
       [](const TempDir& d) {
         const std::string bytes = "A\r\n" + kZZ + "Hand 1\r\n";
         d.write(kListFile, bytes);
         return bytes;
       }},
  };
  for (const Case& c : cases) {
    for (const rlim_t extra : {rlim_t{0}, rlim_t{1}, rlim_t{30}}) {
      SCOPED_TRACE(std::string(c.name) + ", room for " + std::to_string(extra) + " bytes");
      TempDir dir;
      const std::string before = c.make(dir);
      const bool noted = fs::exists(note_path(dir));
      const std::string note_before =
          noted ? dir.read(std::string(kListFile) + kPendingSuffix) : "";
      // The limit holds for the note too: with a short list the note cannot
      // be written, with a long one the note can and the record cannot.
      const LimitedResult r =
          append_with_size_limit(list_path(dir), before.size() + extra, PageCount{2, 20});
      ASSERT_TRUE(r.ran);
      EXPECT_FALSE(r.ok);
      EXPECT_TRUE(r.error_given);
      EXPECT_EQ(dir.read(kListFile), before);
      EXPECT_EQ(fs::exists(note_path(dir)), noted);
      if (noted) {
        EXPECT_EQ(dir.read(std::string(kListFile) + kPendingSuffix), note_before);
      }
    }
  }
}

// The look again under the lock reads through the list's own descriptor:
// with no descriptor left to spare, it still runs, and still refuses.
TEST(ListAppend, RecheckNeedsNoDescriptorOfItsOwn) {
  TempDir dir;
  const std::string file = list_path(dir).string();
  dir.write(kListFile, "Old\r\n");
  Error error;
  FileListStore node_b(file);
  ASSERT_EQ(node_b.has_phone("555-123-4567", error), PhoneCheck::not_found);
  ASSERT_EQ(FileListStore(file).append({"Node A", "555", "123", "4567", kStamp}, error),
            AppendResult::added);
  const std::string after_a = dir.read(kListFile);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // One more descriptor may be opened: the list's.
    const int probe = ::open("/dev/null", O_RDONLY);
    ::close(probe);
    const rlimit lim{static_cast<rlim_t>(probe) + 1, static_cast<rlim_t>(probe) + 1};
    if (probe < 0 || ::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(9);
    Error why;
    const AppendResult r = node_b.append({"Node B", "555", "123", "4567", kStamp}, why);
    ::_exit(r == AppendResult::duplicate ? 0 : r == AppendResult::added ? 1 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: added the number twice, 2: failed";
  EXPECT_EQ(dir.read(kListFile), after_a);
}

}  // namespace
}  // namespace vq::list

namespace vq::list {
namespace {

// Runs `op` in a child process that may take `ms`; its exit code, or -1 when
// it had to be killed (a FIFO holding an open, a device read for ever).
int within(int ms, const std::function<int()>& op) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(op());
  for (int waited = 0; waited < ms; waited += 10) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    ::usleep(10'000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// A FIFO without a writer, a symlink to an endless device, a device, a
// folder: every operation refuses at once and says why; nothing is created.
TEST(ListFile, NotARegularFileIsRefusedAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"symlink to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"symlink to /dev/null", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = list_path(dir);
    c.make(file);
    const std::string where = file.string() + ": ";
    EXPECT_EQ(within(3000,
                     [&] {
                       Error error;
                       return !list_open_read(file.c_str(), &error) &&
                                      error.text().rfind(where, 0) == 0
                                  ? 0
                                  : 1;
                     }),
              0)
        << "open for reading";
    EXPECT_EQ(within(3000,
                     [&] {
                       Error error;
                       return FileListStore(file).has_phone("555-123-4567", error) ==
                                          PhoneCheck::failed &&
                                      error.text().rfind(where, 0) == 0
                                  ? 0
                                  : 1;
                     }),
              0)
        << "duplicate check";
    EXPECT_EQ(within(3000,
                     [&] {
                       Error error;
                       return !add_mine(file, error) && error.text().rfind(where, 0) == 0 ? 0 : 1;
                     }),
              0)
        << "append";
    EXPECT_FALSE(fs::exists(note_path(dir)));
  }
}

// The wait for the lock is the session's to end: when it gives up, nothing
// is written and the reason is given.
TEST(ListAppend, LockWaitThatGivesUpWritesNothing) {
  TempDir dir;
  const std::string before = "A\r\n" + kZZ;
  const fs::path file = dir.write(kListFile, before);
  const int holder = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);  // another open file: another holder
  int waits = 0;
  const ListWatch watch{nullptr, [&](int ms) {
                          EXPECT_GT(ms, 0);
                          return ++waits < 5;
                        }};
  Error error;
  EXPECT_EQ(FileListStore(file, watch).append({"My BBS", "555", "123", "4567", kStamp}, error),
            AppendResult::failed);
  EXPECT_EQ(waits, 5);
  EXPECT_NE(error.text().find("lock"), std::string::npos) << error.text();
  EXPECT_EQ(dir.read(kListFile), before);
  EXPECT_FALSE(fs::exists(note_path(dir)));
  ::close(holder);
}

// A tool that writes a new list and renames it over the old one while it
// holds the old one's lock: the waiting append lands in the new list.
TEST(ListAppend, ListReplacedWhileWaitingForTheLockGetsTheRecord) {
  TempDir dir;
  const fs::path file = dir.write(kListFile, "Old\r\n");
  int holder = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  const ListWatch watch{nullptr, [&](int) {
                          if (holder >= 0) {
                            dir.write("BBS.NEW", "Old\r\nSorted\r\n");
                            fs::rename(dir.path() / "BBS.NEW", file);
                            ::close(holder);  // lets go of the old file's lock
                            holder = -1;
                          }
                          return true;
                        }};
  Error error;
  EXPECT_EQ(FileListStore(file, watch).append({"My BBS", "555", "123", "4567", kStamp}, error),
            AppendResult::added)
      << error.text();
  EXPECT_EQ(holder, -1);
  EXPECT_EQ(dir.read(kListFile), "Old\r\nSorted\r\n" + kMine);
}

// Scans call back before every block, and whatever the callback throws ends
// them: the start-up count, the search's skipping, the duplicate check, the
// look again under the lock (which then writes nothing), and what the store
// hands out to read.
TEST(ListStream, ScansCallBackBetweenBlocks) {
  TempDir dir;
  std::string text;
  while (text.size() < 5 * ListStream::kBlock) text += "Some BBS                  555-000-0000\r\n";
  const fs::path file = dir.write(kListFile, text);
  struct Stop {};
  for (const std::string scan :
       {"count", "search", "duplicate check", "append", "store's reader"}) {
    SCOPED_TRACE(scan);
    int blocks = 0;
    auto between = [&] {
      if (++blocks == 3) throw Stop{};
    };
    bool stopped = false;
    try {
      FileListStore store(file, ListWatch{between, nullptr});
      Error error;
      if (scan == "duplicate check") {
        store.has_phone("555-123-4567", error);
      } else if (scan == "append") {
        store.append({"My BBS", "555", "123", "4567", kStamp}, error);
      } else if (scan == "store's reader") {
        auto list = store.read(error);
        ASSERT_NE(list, nullptr) << error.text();
        list->count_rest();
      } else {
        auto list = list_open_read(file.c_str());
        ASSERT_NE(list, nullptr);
        list->set_watch(between);
        if (scan == "count") {
          list_count_pages(*list);
        } else {
          list->skip_lines_without("NOWHERE", true);
        }
      }
    } catch (const Stop&) {
      stopped = true;
    }
    EXPECT_TRUE(stopped);
    EXPECT_EQ(blocks, 3);
    EXPECT_EQ(dir.read(kListFile), text);
    EXPECT_FALSE(fs::exists(note_path(dir)));
  }
}

}  // namespace
}  // namespace vq::list
