/*
 * Reads the list whole, splits it at the first Ctrl-Z, and finds the number a line holds. A
 * fixed-place test takes the usual 71-character record, list::RecordView::parse takes other record
 * lines, and any other line falls back to the first key-shaped run that KeyRun picks out. Numbers
 * are packed to digits alone so that radix_sort and repeated_values can find numbers listed more
 * than once.
 */
#include "tool/list_text.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "base/ascii.hpp"
#include "list/beside.hpp"
#include "list/record.hpp"
#include "list/text.hpp"

namespace vq::tool {

bool WholeFile::map(int fd, const std::string& path) {
  list::Error why;
  if (list::read_whole(fd, path, bytes_, why)) return true;
  error_ = why.text();
  return false;
}

ListParts split_parts(std::string_view file) {
  const std::size_t at = list::readable_end(file);
  return {file.substr(0, at), file.substr(at)};
}

namespace {

using list::kNameColumns;

using base::is_digit;

}  // namespace

namespace {

// Packs three bytes, first byte highest, the same way three() packs a literal, so one integer
// compare tells whether a day or month name stands at p.
std::uint32_t three_at(const char* p) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(p[0])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(p[1])) << 8 |
         static_cast<unsigned char>(p[2]);
}

constexpr std::uint32_t three(const char (&s)[4]) {
  return static_cast<std::uint32_t>(s[0]) << 16 | static_cast<std::uint32_t>(s[1]) << 8 |
         static_cast<std::uint32_t>(s[2]);
}

// Compared with every name at once rather than by branches: days and
// months come in no order a branch could learn.
bool weekday(const char* p) {
  static constexpr std::uint32_t kDays[] = {three("Sun"), three("Mon"), three("Tue"), three("Wed"),
                                            three("Thu"), three("Fri"), three("Sat")};
  const std::uint32_t v = three_at(p);
  bool any = false;
  for (const std::uint32_t d : kDays) any |= v == d;
  return any;
}

bool month(const char* p) {
  static constexpr std::uint32_t kMonths[] = {
      three("Jan"), three("Feb"), three("Mar"), three("Apr"), three("May"), three("Jun"),
      three("Jul"), three("Aug"), three("Sep"), three("Oct"), three("Nov"), three("Dec")};
  const std::uint32_t v = three_at(p);
  bool any = false;
  for (const std::uint32_t m : kMonths) any |= v == m;
  return any;
}

}  // namespace

namespace {

// standard_record without a look at the name's columns.
bool standard_fields(std::string_view line) {
  // From column 27 on: # a digit, . a day or a month (checked below),
  // anything else itself.
  static constexpr std::string_view kShape = "###-###-####   Added ... ... ## ##:##:## ####";
  // The line must be exactly the name columns plus the 45 places of kShape; a shorter or longer
  // line is never standard.
  if (line.size() != kNameColumns + kShape.size()) return false;
  const char* p = line.data() + kNameColumns;
  // Eight places at a time: the fixed characters compared under a mask, the
  // digits as bytes 0x30 to 0x39.
  struct Masks {
    std::uint64_t fixed_mask[6], fixed[6], digit_mask[6];
  };
  static constexpr Masks kMasks = [] {
    Masks m{};
    for (std::size_t i = 0; i < kShape.size(); ++i) {
      const std::size_t w = i / 8;
      const int shift = static_cast<int>(i % 8) * 8;
      if (kShape[i] == '#') {
        m.digit_mask[w] |= std::uint64_t{0xff} << shift;
      } else if (kShape[i] != '.') {
        m.fixed_mask[w] |= std::uint64_t{0xff} << shift;
        m.fixed[w] |= std::uint64_t{static_cast<unsigned char>(kShape[i])} << shift;
      }
    }
    return m;
  }();
  // Zero-padded to six whole words so the last 8-byte read stays in bounds; the three padding
  // bytes lie under no mask.
  char block[48] = {};
  std::memcpy(block, p, kShape.size());
  std::uint64_t bad = 0;
  for (std::size_t w = 0; w < 6; ++w) {
    std::uint64_t v;
    std::memcpy(&v, block + 8 * w, 8);  // little-endian places, as the masks
    const std::uint64_t d = kMasks.digit_mask[w];
    bad |= (v ^ kMasks.fixed[w]) & kMasks.fixed_mask[w];
    // A digit place needs high nibble 3.
    bad |= ((v & 0xf0f0f0f0f0f0f0f0ULL) ^ 0x3030303030303030ULL) & d;
    // Adding 6 to a low nibble carries into bit 4 only for 10 or more: '9' gives 9+6=15 and
    // passes, ':' gives 10+6=16 and fails. A nibble is at most 15, so 15+6=21 never carries into
    // the next byte.
    bad |= (((v & 0x0f0f0f0f0f0f0f0fULL) + 0x0606060606060606ULL) & 0x1010101010101010ULL) & d;
  }
  // The '.' places are free under the masks, so the day at offset 21 and the month at offset 25
  // are checked here by name.
  return bad == 0 && weekday(p + 21) && month(p + 25);
}

}  // namespace

bool standard_record(std::string_view line) {
  if (!standard_fields(line)) return false;
  // The name columns may hold any byte but a line end or Ctrl-Z.
  for (std::size_t i = 0; i < kNameColumns; ++i) {
    const char c = line[i];
    if (c == '\r' || c == '\n' || c == kCtrlZ) return false;
  }
  return true;
}

bool layout_key(std::string_view line, std::string_view* key) {
  if (standard_record(line)) {
    if (key != nullptr) *key = line.substr(kNameColumns, 12);
    return true;
  }
  const auto r = list::RecordView::parse(line);
  if (r && key != nullptr) *key = r->key;
  return r.has_value();
}

// Example: "0123" packs as count 4, value 123 and "123" as count 3, value 123. The count keeps
// such keys apart.
std::uint64_t pack_digits(std::string_view key) {
  std::uint64_t value = 0;
  std::uint64_t count = 0;
  for (const char c : key) {
    if (!is_digit(c)) continue;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    ++count;
  }
  return count << 34 | value;  // at most 10 digits: value < 2^34
}

void KeyRun::end() {
  if (found_) return;
  // A run of at most 12 characters is kept when list::key_code accepts it; otherwise it is dropped
  // and the search goes on with the next run.
  if (length_ > 0 && length_ <= kLongest && list::key_code({run_, length_}) != 0)
    found_ = true;
  else
    length_ = 0;
}

std::optional<Number> line_number(std::string_view content, bool* layout) {
  std::string_view key;
  const bool in_layout = layout_key(content, &key);
  if (layout != nullptr) *layout = in_layout;
  if (!in_layout) {
    KeyRun run;
    for (std::size_t i = 0; i < content.size() && !run.found(); ++i) run.put(content[i]);
    // Closes a run that reaches the end of the line.
    run.end();
    if (!run.found()) return std::nullopt;
    // Taken from content, not from run_, so the view stays valid after run goes.
    key = content.substr(run.start(), run.key().size());
  }
  return Number{key, pack_digits(key)};
}

void radix_sort(std::vector<std::uint64_t>& values, std::vector<std::uint64_t>& scratch) {
  const std::size_t n = values.size();
  if (n < 2) return;
  scratch.resize(n);
  std::uint64_t* from = values.data();
  std::uint64_t* to = scratch.data();
  std::uint64_t all_or = 0;
  for (const std::uint64_t v : values) all_or |= v;
  // Eight bits a pass: the 256 places a pass writes to stay in the cache.
  constexpr int kBits = 8;
  constexpr std::uint64_t kMask = (1u << kBits) - 1;
  constexpr std::size_t i0 = 0;
  for (int shift = 0; shift < 64; shift += kBits) {
    // Every value is zero from here up, so the order is already final.
    if ((all_or >> shift) == 0) break;
    std::array<std::size_t, kMask + 1> count{};
    for (std::size_t i = 0; i < n; ++i) ++count[(from[i] >> shift) & kMask];
    // Every value has the same byte here; the pass is skipped without swapping buffers.
    if (count[(from[i0] >> shift) & kMask] == n) continue;  // all the same here
    std::size_t sum = 0;
    // Turns counts into start places: counts 2, 1, 3 become 0, 2, 3.
    for (auto& c : count) sum += std::exchange(c, sum);
    // A stable scatter, which the least-significant-first passes need to keep the lower bytes'
    // order.
    for (std::size_t i = 0; i < n; ++i) to[count[(from[i] >> shift) & kMask]++] = from[i];
    std::swap(from, to);
  }
  // After an odd number of written passes the result is in scratch.
  if (from != values.data()) std::memcpy(values.data(), from, n * sizeof *from);
}

std::vector<std::uint64_t> repeated_values(std::vector<std::uint64_t>& values) {
  std::vector<std::uint64_t> scratch;
  radix_sort(values, scratch);
  std::vector<std::uint64_t> repeated;
  // Sorting puts equal values side by side; the check against back() reports 7, 7, 7 as one 7.
  for (std::size_t i = 1; i < values.size(); ++i)
    if (values[i] == values[i - 1] && (repeated.empty() || repeated.back() != values[i]))
      repeated.push_back(values[i]);
  return repeated;
}

}  // namespace vq::tool
