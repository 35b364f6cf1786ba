// The fast paths of the list reader (counting what is left, skipping lines
// that cannot hold a term) must give exactly what the piece-by-piece reader
// gives. Every case is checked against that reader, with the widest scans
// the processor runs and the 16-byte ones, on small files and on files of
// several blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "list/list_file.hpp"
#include "list/store.hpp"
#include "tests/support/door_process.hpp"
#include "tests/support/labels.hpp"

namespace vq::list {
namespace {

using namespace std::string_literals;
using vq::test::TempDir;

constexpr std::size_t kBlock = ListStream::kBlock;
const std::string kZ = "\x1a";

struct Reading {
  long long count = 0;
  std::vector<std::string> matches;  // the pieces that hold the term
  bool has_key = false;              // the store's phone-key test with the term as the key
};

void upper(char* s) {
  for (; *s; ++s)
    if (*s >= 'a' && *s <= 'z') *s = static_cast<char>(*s - 'a' + 'A');
}

// The piece-by-piece reader, the way the door read before it had fast paths.
Reading slow(const std::string& path, const std::string& term, bool fold) {
  Reading r;
  auto list = list_open_read(path.c_str());
  char line[kLineBuffer];
  char test[kLineBuffer];
  while (list->next_line(line) > 0) {
    ++r.count;
    std::strcpy(test, line);
    if (fold) upper(test);
    if (std::strstr(test, term.c_str())) r.matches.emplace_back(line);
  }
  return r;
}

// With the fast paths, from the file or from its bytes in memory.
Reading fast(const std::string& path, const std::string& term, bool fold, ScanWidth width,
             bool in_memory) {
  auto open = [&] {
    if (!in_memory) return list_open_read(path.c_str(), nullptr, width);
    std::ifstream in(path, std::ios::binary);
    return list_read_bytes(std::string(std::istreambuf_iterator<char>(in), {}), width);
  };
  Reading r;
  r.count = open()->count_rest();
  auto list = open();
  char line[kLineBuffer];
  char test[kLineBuffer];
  for (;;) {
    list->skip_lines_without(term, fold);
    if (list->next_line(line) == 0) break;
    std::strcpy(test, line);
    if (fold) upper(test);
    if (std::strstr(test, term.c_str())) r.matches.emplace_back(line);
  }
  if (in_memory) {
    // The phone-key test as the store makes it, over the bytes.
    auto keys = open();
    while (!r.has_key) {
      keys->skip_lines_without(term, false);
      if (keys->next_line(line) == 0) break;
      r.has_key = std::strstr(line, term.c_str()) != nullptr;
    }
  } else {
    Error error;
    r.has_key = FileListStore(path, {}, width).has_phone(term, error) == PhoneCheck::found;
  }
  return r;
}

// Compares both readers on `bytes`, with every kind of scan there is.
void expect_same(const std::string& bytes, const std::string& term, bool fold) {
  TempDir dir;
  const std::string path = dir.write(kListFile, bytes).string();
  const Reading want = slow(path, term, fold);
  const Reading want_key = slow(path, term, false);
  for (const ScanWidth width : {ScanWidth::widest, ScanWidth::narrow}) {
    for (const bool in_memory : {false, true}) {
      SCOPED_TRACE(std::to_string(scan_bytes(width)) + "-byte scan" +
                   (in_memory ? ", bytes in memory" : ", file"));
      const Reading got = fast(path, term, fold, width, in_memory);
      EXPECT_EQ(got.count, want.count);
      EXPECT_EQ(got.matches, want.matches);
      EXPECT_EQ(got.has_key, !want_key.matches.empty());
    }
  }
}

// The compiler's resolver gives the 32-byte scans to a processor that runs
// them, so the cases above run both widths there.
TEST(ListFastPaths, WidestScansAreTheProcessors) {
  EXPECT_EQ(scan_bytes(ScanWidth::narrow), 16u);
#if defined(__x86_64__)
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  EXPECT_EQ(scan_bytes(ScanWidth::widest), avx2 ? 32u : 16u);
#else
  EXPECT_EQ(scan_bytes(ScanWidth::widest), 16u);
#endif
}

std::string line_of(std::size_t n, char c = 'x') { return std::string(n, c); }

// Fills the first block up to `left` bytes before its end with 80-byte lines.
std::string fill_block(std::size_t left) {
  std::string out;
  while (out.size() + 80 <= kBlock - left) out += line_of(78, '.') + "\r\n";
  out += line_of(kBlock - left - out.size() - 2, '.') + "\r\n";
  return out;
}

TEST(ListFastPaths, AgreeWithThePieceReader) {
  const std::string q = "QUASAR";
  struct Case {
    const char* name;
    std::string bytes;
    std::string term;
    bool fold;
  };
  const std::vector<Case> cases = {
      {"empty file", "", q, true},
      {"records, one match in lower case",
       "Lantern Room   555-100-1000\r\nquasar hub     555-100-1001\r\nOther\r\n", q, true},
      {"a key is matched as typed, not folded", "Quasar\r\nQUASAR\r\n", q, false},
      {"term across two pieces of a long line is not found",
       line_of(76) + "QUASAR" + line_of(10) + "\r\n", q, true},
      {"term inside the second piece is found", line_of(80) + "QUASAR\r\n", q, true},
      {"term ending the first piece exactly", line_of(73) + "QUASAR" + line_of(5) + "\r\n", q,
       true},
      {"line of exactly 78 characters and CR LF, then more", line_of(78) + "\r\nquasar\r\n", q,
       true},
      {"line of 79 characters: its LF is a piece of its own", line_of(79) + "\r\nnext\r\n", q,
       true},
      {"79 characters and a bare LF", line_of(79) + "\n" + line_of(78) + "\n", q, true},
      {"CRs make a long line short", line_of(40) + std::string(60, '\r') + "quasar\r\n", q, true},
      {"a CR inside the term joins it", "QUA\rSAR\r\n", q, true},
      {"CR CR LF ends a line", "quasar\r\r\nnext\r\r\n", q, true},
      {"a line of only CRs", "\r\r\r\nquasar\r\n", q, true},
      {"Ctrl-Z hides the rest", "first\r\n" + kZ + "quasar\r\nmore\r\n", q, true},
      {"Ctrl-Z inside a line", "fir" + kZ + "st quasar\r\nmore\r\n", q, true},
      {"Ctrl-Z inside a long line", line_of(100) + kZ + "quasar\r\n", q, true},
      {"NUL ends what the search sees of a piece", "abc"s + '\0' + "quasar\r\nquasar\r\n", q, true},
      {"last line without a line end", "one\r\ntwo quasar", q, true},
      {"last line ends in a CR", "one\r\nquasar\r", q, true},
      {"a one-letter term", "abc\r\nxyz\r\n", "Y", true},
      {"a term that is not a letter", "555-100-1000\r\n555-100-1001\r\n", "100-1001", false},
      {"first and last letter without the middle", "qxxxxr quasbr\r\n", q, true},
      {"CR LF split across the block boundary", fill_block(1) + "quasar\r\nend\r\n", q, true},
      {"CR last in block, LF first in next", fill_block(0) + "abc\r" + "\nquasar\r\n", q, true},
      {"term across the block boundary", fill_block(3) + "quasar\r\n", q, true},
      {"Ctrl-Z first in the next block", fill_block(0) + kZ + "quasar\r\n", q, true},
      {"a line longer than the block", line_of(kBlock + 500) + "quasar\r\nafter quasar\r\n", q,
       true},
      {"long unended last line", "one\r\n" + line_of(300) + "quasar", q, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same(c.bytes, c.term, c.fold);
  }
}

// Random lists of several blocks, made of what real and hand-edited lists
// hold: records, long lines, stray CRs, NULs, upper and lower case, the term
// and pieces of it, and now and then a Ctrl-Z.
VQ_LABELLED_TEST(sanitizer_slow, ListFastPaths, AgreeOnRandomLists) {
  const std::vector<std::string> parts = {
      "Lantern Room              555-100-1000   Added Sat Mar 05 14:03:09 1994",
      "quasar",
      "QUASAR",
      "QuAsAr",
      "QUA",
      "SAR",
      "555-1",
      "\r",
      "\r\r",
      "\t",
      " ",
      "zz",
      std::string(1, '\0'),
      "\xb0\xb1\xdb",
      "x"};
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::string bytes;
    const std::size_t size = kBlock * 2 + rng() % kBlock;
    while (bytes.size() < size) {
      const unsigned kind = rng() % 100;
      if (kind < 70) {
        for (unsigned k = rng() % 4; k > 0; --k) bytes += parts[rng() % parts.size()];
      } else if (kind < 95) {
        bytes += std::string(60 + rng() % 200, static_cast<char>('a' + rng() % 26));
        bytes += rng() % 2 ? "quasar" : "";
      } else {
        bytes += std::string(rng() % 3, '\r');
      }
      bytes += rng() % 10 ? "\r\n" : "\n";
    }
    if (seed % 3 == 0) bytes.insert(bytes.size() - rng() % kBlock, kZ);
    if (seed % 4 == 0) bytes += "unended quasar";
    expect_same(bytes, "QUASAR", true);
    expect_same(bytes, "555-1", false);
  }
}

// The count after some pieces were read one by one goes on from there, also
// from the middle of a long line.
TEST(ListFastPaths, CountGoesOnFromWhereReadingStopped) {
  TempDir dir;
  const std::string bytes = "one\r\n" + line_of(200) + "\r\nthree\r\nfour";
  const auto path = dir.write(kListFile, bytes);
  for (int read_first = 0; read_first <= 6; ++read_first) {
    auto list = list_open_read(path.c_str());
    char line[kLineBuffer];
    int got = 0;
    while (got < read_first && list->next_line(line) > 0) ++got;
    EXPECT_EQ(got + list->count_rest(), 6) << "after " << read_first << " pieces";
    EXPECT_TRUE(list->at_end());
  }
}

}  // namespace
}  // namespace vq::list
