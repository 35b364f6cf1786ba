// A long list is cut into stretches of whole lines, read side by side
// through a small buffer each. Most lines are the one every door writes and
// are told at a glance; any other line is looked at byte by byte, also when
// it is longer than the buffer. The numbers go into buckets as they come;
// after reading, each bucket's numbers are run through a bitmap, and only
// numbers seen twice are looked at again.
#include "tool/check.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/error_text.hpp"
#include "list/list_file.hpp"
#include "list/record.hpp"
#include "list/text.hpp"
#include "tool/list_text.hpp"

namespace vq::tool {

namespace {

// Lines longer than this come out in pieces in the door.
constexpr std::size_t kLongLine = list::kPieceChars - 1;
// Lines longer than this wrap in the listing, which puts three columns
// before each line on an 80-column screen.
constexpr std::size_t kListingWidth = 77;
using list::kNameColumns;
constexpr std::size_t kUsual = 71;  // the characters of the line every door writes

// ------------------------------------------------------------ numbers

// The digits of a number alone, as one value below 2^34: the digits'
// value, after all values of fewer digits (a number has 0 to 10 digits).
constexpr std::uint64_t kBefore[11] = {0,      1,       11,       111,       1111,      11111,
                                       111111, 1111111, 11111111, 111111111, 1111111111};
constexpr std::uint64_t kMostDigits = 10;
constexpr std::uint64_t kMaxDense = kBefore[kMostDigits] + 9999999999ULL;

std::uint64_t dense(std::uint64_t packed) {
  const std::uint64_t count = std::min(packed >> 34, kMostDigits);
  return kBefore[count] + (packed & ((std::uint64_t{1} << 34) - 1));
}

// The number of the usual line, whose key "###-###-####" is at `key`.
[[gnu::always_inline]] inline std::uint64_t usual_dense(const char* key) {
  const auto d = [key](int i) { return static_cast<std::uint64_t>(key[i] - '0'); };
  const std::uint64_t area = d(0) * 100 + d(1) * 10 + d(2);
  const std::uint64_t prefix = d(4) * 100 + d(5) * 10 + d(6);
  const std::uint64_t last = d(8) * 1000 + d(9) * 100 + d(10) * 10 + d(11);
  return kBefore[kMostDigits] + area * 10000000 + prefix * 10000 + last;
}

// The usual line's key written back from its number.
std::string usual_key(std::uint64_t dense_value) {
  std::uint64_t value = dense_value - kBefore[kMostDigits];
  std::string key = "000-000-0000";
  for (std::size_t i = key.size(); i-- > 0;) {
    if (key[i] == '-') continue;
    key[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return key;
}

// ------------------------------------------------------------ the usual line

// The usual line with its line end, byte by byte as a range of values
// (signed: a byte of 0x80 or more is below every range). Eighty places, as
// five blocks of sixteen; the places after the line end take any byte.
struct UsualShape {
  signed char low[80];
  signed char high[80];
};

constexpr UsualShape usual_shape(std::string_view line_end) {
  // From column 27 on: # a digit, . a letter of a day or a month (which
  // ones is checked apart), anything else itself.
  constexpr std::string_view kFields = "###-###-####   Added ... ... ## ##:##:## ####";
  UsualShape s{};
  for (std::size_t i = 0; i < 80; ++i) {
    s.low[i] = -128;
    s.high[i] = 127;
  }
  for (std::size_t i = 0; i < kNameColumns; ++i) {
    s.low[i] = 0x20;
    s.high[i] = 0x7e;
  }
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    const char c = kFields[i];
    const std::size_t at = kNameColumns + i;
    s.low[at] = c == '#' ? '0' : c == '.' ? 'A' : c;
    s.high[at] = c == '#' ? '9' : c == '.' ? 'z' : c;
  }
  for (std::size_t i = 0; i < line_end.size(); ++i)
    s.low[kUsual + i] = s.high[kUsual + i] = line_end[i];
  return s;
}

constexpr UsualShape kWithCrLf = usual_shape("\r\n");
constexpr UsualShape kWithLf = usual_shape("\n");

using Block = signed char __attribute__((vector_size(16)));

// Whether the 80 bytes at `p` are inside `shape`'s ranges: sixteen bytes a
// step, without a branch.
[[gnu::always_inline]] inline bool in_shape(const char* p, const UsualShape& shape) {
  Block all = ~Block{};
  for (std::size_t i = 0; i < 80; i += 16) {
    Block v;
    Block low;
    Block high;
    std::memcpy(&v, p + i, 16);
    std::memcpy(&low, shape.low + i, 16);
    std::memcpy(&high, shape.high + i, 16);
    all &= (v >= low) & (v <= high);
  }
  std::uint64_t halves[2];
  std::memcpy(halves, &all, 16);
  return (halves[0] & halves[1]) == ~std::uint64_t{0};
}

// Days and months by a perfect hash of their three letters: one table
// look-up in place of a dozen comparisons.
constexpr std::uint32_t three(const char* p) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(p[0])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(p[1])) << 8 |
         static_cast<unsigned char>(p[2]);
}

template <std::size_t Slots>
struct NameHash {
  std::uint32_t multiplier;
  std::uint32_t table[Slots];
  constexpr std::size_t slot(std::uint32_t v) const {
    return static_cast<std::uint32_t>(v * multiplier) >> (32 - std::countr_zero(Slots));
  }
  [[gnu::always_inline]] bool has(const char* p) const {
    const std::uint32_t v = three(p);
    return table[slot(v)] == v;
  }
};

template <std::size_t Slots>
constexpr NameHash<Slots> name_hash(std::string_view names, std::uint32_t multiplier) {
  NameHash<Slots> h{multiplier, {}};
  for (std::size_t i = 0; i < names.size(); i += 3) {
    const std::uint32_t v = three(names.data() + i);
    // Two names in one slot is no constant expression: the build stops.
    if (h.table[h.slot(v)] != 0) throw "two names share a slot";
    h.table[h.slot(v)] = v;
  }
  return h;
}

constexpr auto kDays = name_hash<8>("SunMonTueWedThuFriSat", 39671);
constexpr auto kMonths = name_hash<16>("JanFebMarAprMayJunJulAugSepOctNovDec", 0xec148cb5);

// Whether the line at `p` (80 bytes readable) is the usual line ending in
// `shape`'s line end.
// A usual line whose name is all spaces is looked at closely (its first
// column tells most apart at once).
[[gnu::always_inline]] inline bool usual_line(const char* p, const UsualShape& shape) {
  return p[0] != ' ' && in_shape(p, shape) && kDays.has(p + kNameColumns + 21) &&
         kMonths.has(p + kNameColumns + 25);
}

// ------------------------------------------------------------ any other line

// Where the number of a line that would be a record but for where its
// number stands begins (from column 1); 0 for any other line. Such a line
// ends in "   Added " and a stamp, after a name and a number that is not
// in columns 27 to 38.
std::size_t misplaced_number(std::string_view line) {
  constexpr std::string_view kAdded = "   Added ";
  constexpr std::size_t kStamp = 24;
  if (line.size() < kAdded.size() + kStamp ||
      !list::stamp_shape(line.substr(line.size() - kStamp)) ||
      line.substr(line.size() - kStamp - kAdded.size(), kAdded.size()) != kAdded)
    return 0;
  std::string_view body = line.substr(0, line.size() - kStamp - kAdded.size());
  while (!body.empty() && body.back() == ' ') body.remove_suffix(1);
  std::size_t start = body.size();
  while (start > 0 &&
         ((body[start - 1] >= '0' && body[start - 1] <= '9') || body[start - 1] == '-'))
    --start;
  if (start == kNameColumns || list::key_code(body.substr(start)) == 0) return 0;
  return start + 1;
}

// What is known of a line that is not the usual one, from its bytes as they
// come (a line can be longer than what is read at a time).
class LineFacts {
 public:
  void feed(const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(p[i]);
      if (size_ < sizeof head_) head_[size_] = static_cast<char>(c);
      ++size_;
      if (c == '\r') {
        ++trailing_cr_;
        run_.put('\r');
        continue;
      }
      cr_ += trailing_cr_;
      trailing_cr_ = 0;
      if ((c < 0x20 || c > 0x7e) && bad_++ == 0) {
        first_bad_ = size_;
        first_bad_byte_ = c;
      }
      run_.put(static_cast<char>(c));
    }
  }

  struct Number {
    std::uint64_t dense;
    std::string key;  // empty for the usual line, whose key its number gives back
  };

  // The line is over: `ended` when an LF ended it, whose CR bytes before
  // it are then the line end's. Adds the line's findings, numbered
  // `line_no`, and gives its number.
  std::optional<Number> finish(bool ended, std::size_t line_no, std::vector<Finding>& found) {
    run_.end();
    const std::size_t content = ended ? size_ - trailing_cr_ : size_;
    const std::size_t cr = ended ? cr_ : cr_ + trailing_cr_;
    const std::string_view head(head_, std::min(content, sizeof head_));
    std::string_view key;
    const bool layout = content <= kUsual && layout_key(head, &key);
    std::optional<Number> number;
    if (layout) {
      const bool usual = content == kUsual && standard_record(head);
      number = Number{dense(pack_digits(key)), usual ? std::string() : std::string(key)};
    } else if (run_.found()) {
      number = Number{dense(pack_digits(run_.key())), std::string(run_.key())};
    }
    if (!layout) {
      const std::size_t column = content <= sizeof head_ ? misplaced_number(head) : 0;
      if (column > 0)
        found.push_back({line_no, "not in the door's record layout: the number starts in column " +
                                      std::to_string(column) + ", and goes in columns 27 to 38"});
      else
        found.push_back({line_no, "not in the door's record layout"});
    } else {
      if (head.substr(0, kNameColumns).find_first_not_of(' ') == std::string_view::npos)
        found.push_back({line_no, "an entry without a name"});
      // A name one column short reads with the number's first digit.
      const std::string_view early = head.substr(kNameColumns - 1, 12);
      if (key.size() != 12 && early.size() == 12 && list::key_code(early) != 0)
        found.push_back({line_no, "number " + std::string(key) +
                                      " is not 3-3-4 digits: " + std::string(early) +
                                      " starts in column 26, and goes in columns 27 to 38"});
      else if (key.size() != 12)
        found.push_back({line_no, "number " + std::string(key) + " is not 3-3-4 digits"});
    }
    if (cr > 0) found.push_back({line_no, "lone CR (" + std::to_string(cr) + ") inside the line"});
    if (bad_ > 0) {
      char what[96];
      std::snprintf(what, sizeof what,
                    "%zu byte%s outside printable ASCII (first 0x%02X at column %zu)", bad_,
                    bad_ == 1 ? "" : "s", first_bad_byte_, first_bad_);
      found.push_back({line_no, what});
    }
    if (content - cr > kLongLine)
      found.push_back({line_no, std::to_string(content - cr) +
                                    " characters: the door shows lines over " +
                                    std::to_string(kLongLine) + " in pieces"});
    else if (content - cr > kListingWidth)
      found.push_back({line_no, std::to_string(content - cr) +
                                    " characters: it wraps in the listing, which shows " +
                                    std::to_string(kListingWidth)});
    if (ended && trailing_cr_ == 0)
      found.push_back({line_no, "lone LF (line end without CR)"});
    else if (ended && trailing_cr_ > 1)
      found.push_back({line_no, "lone CR before the line end"});
    *this = LineFacts();
    return number;
  }

 private:
  char head_[kUsual + 1] = {};  // enough to tell a line in the record layout
  std::size_t size_ = 0;
  std::size_t cr_ = 0;           // CR bytes with more of the line after them
  std::size_t trailing_cr_ = 0;  // CR bytes at the end so far
  std::size_t bad_ = 0;          // bytes outside printable ASCII, CR aside
  std::size_t first_bad_ = 0;    // its column, from 1
  unsigned first_bad_byte_ = 0;
  KeyRun run_;
};

// ------------------------------------------------------------ stretches

// Numbers are sorted into buckets by their high bits as they are read,
// each bucket small enough for a bitmap of its low bits to stay in a
// core's cache.
constexpr int kLowBits = 23;
constexpr std::uint64_t kLowMask = (std::uint64_t{1} << kLowBits) - 1;
constexpr std::size_t kBuckets = (kMaxDense >> kLowBits) + 1;
// Above the low bits, a number in a bucket carries its line's index within
// the stretch; a stretch is short enough for any index to fit.
constexpr std::size_t kMostStretch = std::size_t{1} << 36;

// Zeroed memory straight from the system: a page takes memory only once
// it is written to.
class ZeroPages {
 public:
  explicit ZeroPages(std::size_t words) : bytes_(std::max<std::size_t>(words, 1) * 8) {
    void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    words_ = static_cast<std::uint64_t*>(p);
  }
  ~ZeroPages() { ::munmap(words_, bytes_); }
  ZeroPages(const ZeroPages&) = delete;
  ZeroPages& operator=(const ZeroPages&) = delete;
  std::uint64_t* get() const { return words_; }

 private:
  std::size_t bytes_;
  std::uint64_t* words_;
};

// A stretch's numbers by bucket: each bucket a chain of chunks of one
// mapped arena, the numbers in line order. A chunk is a page: its first
// place links to the next chunk of the chain, so that a pointer that has
// reached a page boundary (or is null) needs a new chunk. Only what is
// written takes memory.
class BucketChains {
 public:
  static constexpr std::size_t kChunk = 512;  // places, 4 KiB
  static constexpr std::uintptr_t kChunkBytes = kChunk * sizeof(std::uint64_t);
  static constexpr std::uint64_t kNoChunk = ~std::uint64_t{0};

  // Room for `most` numbers.
  explicit BucketChains(std::size_t most)
      : pages_((most / (kChunk - 1) + kBuckets + 1) * kChunk),
        arena_(pages_.get()),
        next_(new std::uint64_t*[kBuckets]()),
        first_(new std::uint64_t[kBuckets]) {
    std::fill(first_.get(), first_.get() + kBuckets, kNoChunk);
  }

  void put(std::uint64_t dense_value, std::uint64_t index) {
    const std::size_t b = dense_value >> kLowBits;
    std::uint64_t* p = next_[b];
    if ((reinterpret_cast<std::uintptr_t>(p) & (kChunkBytes - 1)) == 0) p = grow(b, p);
    *p++ = (dense_value & kLowMask) | index << kLowBits;
    next_[b] = p;
  }

  // Calls fn(first, last) for each run of bucket `b`'s numbers, in order.
  template <class Fn>
  void each_run(std::size_t b, Fn&& fn) const {
    for (std::uint64_t c = first_[b]; c != kNoChunk;) {
      const std::uint64_t* page = arena_ + c * kChunk;
      if (next_[b] > page && next_[b] <= page + kChunk) {
        fn(page + 1, next_[b]);
        return;
      }
      fn(page + 1, page + kChunk);
      c = page[0];
    }
  }

  std::size_t count(std::size_t b) const {
    std::size_t n = 0;
    each_run(b, [&n](const std::uint64_t* first, const std::uint64_t* last) {
      n += static_cast<std::size_t>(last - first);
    });
    return n;
  }

 private:
  // A new chunk at the end of bucket `b`'s chain, whose pointer is `p`.
  std::uint64_t* grow(std::size_t b, std::uint64_t* p) {
    const std::uint64_t c = chunks_++;
    std::uint64_t* page = arena_ + c * kChunk;
    page[0] = kNoChunk;
    if (p == nullptr)
      first_[b] = c;
    else
      (p - kChunk)[0] = c;  // p is just past the full chunk
    return page + 1;
  }

  ZeroPages pages_;
  std::uint64_t* arena_;      // pages_, page-aligned
  std::uint64_t chunks_ = 0;  // handed out
  std::unique_ptr<std::uint64_t*[]> next_;
  std::unique_ptr<std::uint64_t[]> first_;
};

// One stretch of whole lines and what reading it found.
struct Stretch {
  std::size_t from = 0;  // bytes of the file
  std::size_t to = 0;
  std::size_t lines = 0;
  std::vector<Finding> found;  // line numbers from 1 within the stretch
  std::unique_ptr<BucketChains> numbers;
  std::vector<std::pair<std::size_t, std::string>> keys;  // (index, key) of the unusual lines
  std::optional<std::size_t> ctrl_z;                      // where the first Ctrl-Z in it is
  bool unended = false;                                   // its last line has no line end
  int error = 0;                                          // errno of a failed read
};

// Reads up to `n` bytes at `at`; short only at the end of the file.
long read_at(int fd, char* p, std::size_t n, std::size_t at) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, p + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<long>(got);
}

class StretchReader {
 public:
  StretchReader(int fd, std::size_t buffer) : fd_(fd), buffer_(std::max<std::size_t>(buffer, 128)) {
    bytes_.resize(buffer_ + 80);  // room for the last block of a look at the usual line
  }

  void read(Stretch& s, std::atomic<std::size_t>& done, const std::function<void()>& tick) {
    // A line with a number has at least six bytes: "1-1-1" and its LF.
    s.numbers = std::make_unique<BucketChains>((s.to - s.from) / 6 + 2);
    BucketChains& numbers = *s.numbers;
    std::size_t lines = 0;  // here, not in s, for the compiler to keep it in a register
    char* const buf = bytes_.data();
    std::size_t pos = s.from;  // where buf[0] is in the file
    std::size_t have = 0;
    std::size_t at = 0;
    bool in_long_line = false;
    LineFacts facts;
    for (;;) {
      if (at > 0) {
        std::memmove(buf, buf + at, have - at);
        pos += at;
        have -= at;
        at = 0;
      }
      const std::size_t want = std::min(buffer_ - have, s.to - pos - have);
      if (want > 0) {
        const long got = read_at(fd_, buf + have, want, pos + have);
        if (got < 0) {
          s.error = errno;
          s.lines = lines;
          return;
        }
        if (static_cast<std::size_t>(got) < want) s.to = pos + have + static_cast<std::size_t>(got);
        have += static_cast<std::size_t>(got);
        done += static_cast<std::size_t>(got);
      }
      if (tick) tick();
      const bool last = pos + have == s.to;
      while (at < have) {
        if (!in_long_line) {
          if (have - at >= kUsual + 2 && usual_line(buf + at, kWithCrLf)) {
            numbers.put(usual_dense(buf + at + kNameColumns), lines++);
            at += kUsual + 2;
            continue;
          }
          if (have - at >= kUsual + 1 && usual_line(buf + at, kWithLf)) {
            s.found.push_back({lines + 1, "lone LF (line end without CR)"});
            numbers.put(usual_dense(buf + at + kNameColumns), lines++);
            at += kUsual + 1;
            continue;
          }
        }
        const void* lf = std::memchr(buf + at, '\n', have - at);
        const std::size_t end = lf != nullptr ? static_cast<const char*>(lf) - buf + 1 : have;
        if (const void* z = std::memchr(buf + at, kCtrlZ, end - at)) {
          // The readable list ends here, in the middle of this line.
          const auto upto = static_cast<std::size_t>(static_cast<const char*>(z) - buf);
          if (upto > at || in_long_line) {
            facts.feed(buf + at, upto - at);
            lines = finish(s, facts, false, lines);
            s.unended = true;
          }
          s.ctrl_z = pos + upto;
          s.lines = lines;
          return;
        }
        if (lf == nullptr && !last) {
          if (at == 0) {
            // A line longer than the buffer: taken in as it comes.
            facts.feed(buf, have);
            in_long_line = true;
            at = have;
          }
          break;
        }
        facts.feed(buf + at, (lf != nullptr ? end - 1 : end) - at);
        lines = finish(s, facts, lf != nullptr, lines);
        in_long_line = false;
        if (lf == nullptr) s.unended = true;
        at = end;
      }
      if (last && at >= have) {
        s.lines = lines;
        return;
      }
    }
  }

 private:
  // Ends the line numbered `index` + 1; gives the count of lines after it.
  static std::size_t finish(Stretch& s, LineFacts& facts, bool ended, std::size_t index) {
    const auto n = facts.finish(ended, index + 1, s.found);
    if (n) {
      if (!n->key.empty()) s.keys.emplace_back(index, n->key);
      s.numbers->put(n->dense, index);
    }
    return index + 1;
  }

  int fd_;
  std::size_t buffer_;
  std::vector<char> bytes_;
};

// Where the line after the first LF at or after `from` starts (`size` when
// there is none).
bool next_line_start(int fd, std::size_t from, std::size_t size, std::size_t& start) {
  char chunk[4096];
  while (from < size) {
    const long got = read_at(fd, chunk, std::min(sizeof chunk, size - from), from);
    if (got < 0) return false;
    if (got == 0) break;
    if (const void* lf = std::memchr(chunk, '\n', static_cast<std::size_t>(got))) {
      start = from + static_cast<std::size_t>(static_cast<const char*>(lf) - chunk) + 1;
      return true;
    }
    from += static_cast<std::size_t>(got);
  }
  start = size;
  return true;
}

// Runs fn(i) for i in [0, count) on up to `threads` threads, the calling
// one among them (fewer when the system gives no more). False when memory
// ran out on any of them.
template <class Fn>
bool in_parallel(unsigned threads, std::size_t count, Fn fn) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> short_of_memory{false};
  const auto work = [&] {
    try {
      for (std::size_t i; (i = next++) < count;) fn(i);
    } catch (const std::bad_alloc&) {
      short_of_memory = true;
      next = count;
    }
  };
  std::vector<std::thread> others;
  others.reserve(threads);
  for (unsigned t = 1; t < threads && t < count; ++t) {
    try {
      others.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (auto& t : others) t.join();
  return !short_of_memory;
}

// A number listed on more than one line, where it stands.
struct Candidate {
  std::size_t line;  // index from 0 in the whole list
  std::uint64_t dense;
};

// The lines whose number is also on another line, from the numbers of all
// stretches: bucket by bucket, in line order, a bitmap of the bucket's low
// bits sees each number a second time.
bool repeated_numbers(const std::vector<Stretch>& stretches, const std::vector<std::size_t>& base,
                      unsigned threads, std::vector<Candidate>& all) {
  // The buckets in as many runs as threads, about as many numbers each.
  std::vector<std::size_t> before(kBuckets + 1, 0);  // numbers in the buckets before
  for (std::size_t b = 0; b < kBuckets; ++b) {
    before[b + 1] = before[b];
    for (const Stretch& s : stretches) before[b + 1] += s.numbers->count(b);
  }
  const std::size_t total = before[kBuckets];
  const std::size_t runs = std::max<unsigned>(threads, 1);
  std::vector<std::size_t> run_start(runs + 1, kBuckets);
  run_start[0] = 0;
  for (std::size_t r = 1, b = 0; r < runs; ++r) {
    while (b < kBuckets && before[b] < total / runs * r) ++b;
    run_start[r] = b;
  }
  std::vector<std::vector<Candidate>> found(runs);
  const bool done = in_parallel(threads, runs, [&](std::size_t r) {
    const ZeroPages bitmap((kLowMask + 1) / 64);
    std::uint64_t* const bits = bitmap.get();
    std::vector<std::uint64_t> twice;
    const auto each = [&](std::size_t b, auto&& fn) {
      for (std::size_t k = 0; k < stretches.size(); ++k)
        stretches[k].numbers->each_run(b,
                                       [&](const std::uint64_t* first, const std::uint64_t* last) {
                                         for (const std::uint64_t* e = first; e != last; ++e)
                                           fn(k, *e);
                                       });
    };
    for (std::size_t b = run_start[r]; b < run_start[r + 1]; ++b) {
      each(b, [&](std::size_t, std::uint64_t e) {
        const std::uint64_t low = e & kLowMask;
        const std::uint64_t bit = std::uint64_t{1} << (low & 63);
        if ((bits[low >> 6] & bit) != 0) twice.push_back(low);
        bits[low >> 6] |= bit;
      });
      each(b, [&](std::size_t, std::uint64_t e) { bits[(e & kLowMask) >> 6] = 0; });
      if (twice.empty()) continue;
      for (const std::uint64_t low : twice) bits[low >> 6] |= std::uint64_t{1} << (low & 63);
      each(b, [&](std::size_t k, std::uint64_t e) {
        const std::uint64_t low = e & kLowMask;
        if ((bits[low >> 6] >> (low & 63) & 1) != 0)
          found[r].push_back(
              {base[k] + static_cast<std::size_t>(e >> kLowBits), b << kLowBits | low});
      });
      for (const std::uint64_t low : twice) bits[low >> 6] = 0;
      twice.clear();
    }
  });
  for (auto& f : found) all.insert(all.end(), f.begin(), f.end());
  std::sort(all.begin(), all.end(),
            [](const Candidate& a, const Candidate& b) { return a.line < b.line; });
  return done;
}

}  // namespace

bool check_list(int fd, std::size_t size, const CheckShape& shape, CheckResult& result,
                std::string& error, const std::function<void(std::size_t, std::size_t)>& progress) {
  result = CheckResult();
  unsigned threads = shape.threads;
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  // The stretches: whole lines each, cut after an LF.
  const std::size_t most = std::clamp<std::size_t>(shape.stretch, 1, kMostStretch);
  // As many stretches for each thread, so that all end together.
  std::size_t count = std::max<std::size_t>(1, (size + most - 1) / most);
  if (size >= shape.parallel_from) count = (count + threads - 1) / threads * threads;
  if (count == 1) threads = 1;
  std::vector<Stretch> stretches(count);
  for (std::size_t k = 1; k < count; ++k) {
    const std::size_t nominal = size / count * k;
    std::size_t start = stretches[k - 1].from;
    if (nominal > start && !next_line_start(fd, nominal, size, start)) {
      error = error_text(errno);
      return false;
    }
    stretches[k].from = start;
    stretches[k - 1].to = start;
  }
  stretches.back().to = size;

  // Reading, each stretch by whichever thread is free.
  std::atomic<std::size_t> done{0};
  const auto caller = std::this_thread::get_id();
  const std::function<void()> tick = [&] {
    if (progress && std::this_thread::get_id() == caller) progress(done.load(), size);
  };
  if (!in_parallel(threads, count, [&](std::size_t k) {
        StretchReader reader(fd, shape.buffer);
        reader.read(stretches[k], done, tick);
      })) {
    error = error_text(ENOMEM);
    return false;
  }
  std::size_t kept = count;
  for (std::size_t k = 0; k < count; ++k) {
    if (stretches[k].error != 0) {
      error = error_text(stretches[k].error);
      return false;
    }
    if (stretches[k].ctrl_z) {
      kept = k + 1;
      break;
    }
  }
  stretches.resize(kept);
  std::vector<std::size_t> base(kept);
  for (std::size_t k = 0; k < kept; ++k) {
    base[k] = result.lines;
    result.lines += stretches[k].lines;
  }

  // Whether the last line before the end or the Ctrl-Z has no line end;
  // only the last stretch with lines in it can say so.
  const bool unended =
      std::any_of(stretches.begin(), stretches.end(), [](const Stretch& s) { return s.unended; });

  // After the Ctrl-Z: only more of them, or hidden text?
  std::optional<Finding> hidden;
  bool tail_clean = true;
  if (const auto z = stretches.back().ctrl_z) {
    char chunk[1 << 16];
    std::size_t lf = 0;  // LF bytes from the Ctrl-Z up to the last byte
    for (std::size_t at = *z; at < size;) {
      const long got = read_at(fd, chunk, std::min(sizeof chunk, size - at), at);
      if (got <= 0) {
        error = got < 0 ? error_text(errno) : "the list got shorter while it was read";
        return false;
      }
      const auto n = static_cast<std::size_t>(got);
      if (tail_clean)
        tail_clean = std::all_of(chunk, chunk + n, [](char c) { return c == kCtrlZ; });
      if (!tail_clean) lf += static_cast<std::size_t>(std::count(chunk, chunk + n, '\n'));
      at += n;
    }
    if (!tail_clean) {
      result.hidden_from = *z;
      // The last byte's LF does not start a line.
      char last = 0;
      if (read_at(fd, &last, 1, size - 1) == 1 && last == '\n') --lf;
      // The first hidden line is the Ctrl-Z's own, or the next one.
      const std::size_t from_line = result.lines + (unended ? 0 : 1);
      hidden = Finding{from_line, "Ctrl-Z at byte " + std::to_string(*z) + " hides the " +
                                      std::to_string(size - *z - 1) + " bytes after it (to line " +
                                      std::to_string(from_line + lf) + ")"};
    }
  }
  // A last line without its line end, unless text is hidden after it (the
  // Ctrl-Z is then the finding).
  if (tail_clean)
    for (Stretch& s : stretches)
      if (s.unended) s.found.push_back({s.lines, "last line without its line end"});

  std::vector<Finding>& found = result.found;
  for (std::size_t k = 0; k < kept; ++k)
    for (Finding& f : stretches[k].found) found.push_back({base[k] + f.line, std::move(f.text)});

  // Numbers listed more than once: by digits alone, and whether as the same key.
  std::vector<Candidate> repeated;
  if (!repeated_numbers(stretches, base, threads, repeated)) {
    error = error_text(ENOMEM);
    return false;
  }
  std::unordered_map<std::uint64_t, std::pair<std::size_t, std::string>> first;
  for (const Candidate& c : repeated) {
    const std::size_t k = static_cast<std::size_t>(
        std::upper_bound(base.begin(), base.end(), c.line) - base.begin() - 1);
    const auto& keys = stretches[k].keys;
    const auto own = std::lower_bound(keys.begin(), keys.end(), c.line - base[k],
                                      [](const auto& e, std::size_t i) { return e.first < i; });
    std::string key =
        own != keys.end() && own->first == c.line - base[k] ? own->second : usual_key(c.dense);
    const std::size_t line_no = c.line + 1;
    const auto [at, fresh] = first.try_emplace(c.dense, line_no, key);
    if (fresh) continue;
    const auto& [first_line, first_key] = at->second;
    if (first_key == key)
      found.push_back({line_no, "number " + first_key + " is listed already on line " +
                                    std::to_string(first_line)});
    else
      found.push_back({line_no, "number " + key + " has the digits of " + first_key + " on line " +
                                    std::to_string(first_line)});
  }
  if (hidden) found.push_back(std::move(*hidden));
  std::stable_sort(found.begin(), found.end(),
                   [](const Finding& a, const Finding& b) { return a.line < b.line; });
  return true;
}

}  // namespace vq::tool
