// The record layout. A record is one DOS text line of 71 characters for every
// name of up to 26 characters: name and filling, the number, "   Added " and
// the stamp.
#include "list/record.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/ascii.hpp"
#include "list/text.hpp"

namespace vq::list {

namespace {

// Sits between the number and the stamp; parse accepts a line only when these nine characters come
// right before the 24-character stamp.
constexpr std::string_view kAdded = "   Added ";
constexpr std::size_t kStampChars = 24;  // "Sat Mar 05 14:03:09 1994"
// Indexed by tm_wday and tm_mon in added_stamp; stamp_shape accepts only these names.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr auto& digits = base::all_digits;

bool one_of(std::string_view s, const auto& names) {
  for (const std::string_view n : names)
    if (s == n) return true;
  return false;
}

}  // namespace

// "Www Mmm dd hh:mm:ss yyyy", as added_stamp writes it.
bool stamp_shape(std::string_view s) {
  // Checks only the shape at fixed positions: names from the tables, separators at 3, 7, 10, 13,
  // 16 and 19, digits elsewhere. The numbers are not range-checked, so "Sat Mar 99 99:99:99 0000"
  // passes.
  return s.size() == kStampChars && one_of(s.substr(0, 3), kDays) && s[3] == ' ' &&
         one_of(s.substr(4, 3), kMonths) && s[7] == ' ' && digits(s.substr(8, 2)) && s[10] == ' ' &&
         digits(s.substr(11, 2)) && s[13] == ':' && digits(s.substr(14, 2)) && s[16] == ':' &&
         digits(s.substr(17, 2)) && s[19] == ' ' && digits(s.substr(20, 4));
}

// For example "555-123-4567", the same text RecordView::parse hands back as key.
std::string Record::key() const { return area_code + "-" + prefix + "-" + last_four; }

std::string Record::line() const {
  std::string out;
  append_line(out);
  return out;
}

void Record::append_line(std::string& out) const {
  append_record_line(out, name, area_code, prefix, last_four, added);
}

// The name is padded with spaces to kNameColumns and never cut, so a longer name pushes the number
// right. Each LF, including one inside a field, is written as CR LF.
void append_record_line(std::string& out, std::string_view name, std::string_view area_code,
                        std::string_view prefix, std::string_view last_four,
                        std::string_view added) {
  const auto has_lf = [](std::string_view s) { return s.find('\n') != std::string_view::npos; };
  if (!has_lf(name) && !has_lf(area_code) && !has_lf(prefix) && !has_lf(last_four) &&
      !has_lf(added)) {
    // No line end inside: the line as it lands, in one go.
    const std::size_t from = out.size();
    out.reserve(from + std::max(name.size(), kNameColumns) + 48);
    out += name;
    // The padding is measured from `from` because `out` may already hold earlier lines.
    if (out.size() - from < kNameColumns) out.append(kNameColumns - (out.size() - from), ' ');
    out.append(area_code).append(1, '-').append(prefix).append(1, '-').append(last_four);
    out.append(kAdded).append(added).append("\r\n");
    return;
  }
  // This path is taken only when some field holds an LF, so each LF gets its CR in the loop below.
  std::string text(name);
  if (text.size() < kNameColumns) text.append(kNameColumns - text.size(), ' ');
  text.append(area_code).append(1, '-').append(prefix).append(1, '-').append(last_four);
  text += kAdded;
  text += added;
  text += '\n';
  // Text mode on write: every line end goes out as CR LF.
  out.reserve(out.size() + text.size() + 1);
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
}

// Works from the right: it takes the stamp off the end, then "   Added ", and whatever lies
// between column kNameColumns and that is the key. The views point into `line`, so they are valid
// only while its text lives.
std::optional<RecordView> RecordView::parse(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  // This is the shortest line that can hold a name field, "   Added " and a stamp.
  if (line.size() < kNameColumns + kAdded.size() + kStampChars) return std::nullopt;
  RecordView r;
  const std::string_view stamp = line.substr(line.size() - kStampChars);
  line.remove_suffix(kStampChars);
  if (!stamp_shape(stamp) || !line.ends_with(kAdded)) return std::nullopt;
  line.remove_suffix(kAdded.size());
  const std::string_view name = line.substr(0, kNameColumns);
  const std::string_view key = line.substr(kNameColumns);
  const std::size_t dash1 = key.find('-');
  // dash2 stays npos when there is no first dash, so one check covers both.
  const std::size_t dash2 = dash1 == std::string_view::npos ? dash1 : key.find('-', dash1 + 1);
  if (dash2 == std::string_view::npos) return std::nullopt;
  const std::string_view area = key.substr(0, dash1);
  const std::string_view prefix = key.substr(dash1 + 1, dash2 - dash1 - 1);
  const std::string_view last = key.substr(dash2 + 1);
  if (area.size() > 3 || prefix.size() > 3 || last.size() > 4 || !digits(area) || !digits(prefix) ||
      !digits(last))
    return std::nullopt;
  for (const char c : name)
    if (c == '\r' || c == '\n' || c == '\x1a') return std::nullopt;
  // An all-space name gives npos + 1 = 0, which is an empty name.
  r.name = name.substr(0, name.find_last_not_of(' ') + 1);
  r.key = key;
  r.area_code = area;
  r.prefix = prefix;
  r.last_four = last;
  r.added = stamp;
  return r;
}

// The same checks as RecordView::parse, copied into strings that own their text.
std::optional<Record> Record::parse(std::string_view line) {
  const auto v = RecordView::parse(line);
  if (!v) return std::nullopt;
  return Record{std::string(v->name), std::string(v->area_code), std::string(v->prefix),
                std::string(v->last_four), std::string(v->added)};
}

// Returns 0 for anything that is not 1-3, 1-3 and 1-4 digits joined by dashes.
std::uint64_t key_code(std::string_view s) {
  if (s.size() < 5 || s.size() > kLongestKey) return 0;
  std::uint64_t code = 0;
  std::size_t at = 0;
  constexpr std::size_t kMost[3] = {3, 3, 4};
  for (std::size_t part = 0; part < 3; ++part) {
    std::uint64_t value = 0;
    std::size_t len = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(s[at++] - '0');
      ++len;
    }
    if (len == 0 || len > kMost[part]) return 0;
    if (part < 2 && (at == s.size() || s[at++] != '-')) return 0;
    // 3 bits of length and 14 of value a part: never 0 for a key.
    code = code << 17 | len << 14 | value;
  }
  return at == s.size() ? code : 0;
}

// Out-of-range fields still index the tables: tm_wday = -1 gives ((-1 % 7) + 7) % 7 = 6, which is
// "Sat".
std::string added_stamp(const std::tm& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %4d",
                kDays[static_cast<std::size_t>((t.tm_wday % 7 + 7) % 7)].data(),
                kMonths[static_cast<std::size_t>((t.tm_mon % 12 + 12) % 12)].data(), t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900);
  return text;
}

}  // namespace vq::list
