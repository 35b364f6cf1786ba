// Statistics, exports and imports: the list read line by line as the door
// reads it, entries told from hand-written lines by the record layout.
#include "tool/report.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <unordered_map>

#include "base/ascii.hpp"
#include "kit/cp437.hpp"
#include "list/list_file.hpp"
#include "list/text.hpp"
#include "tool/list_text.hpp"

namespace vq::tool {

namespace {

// The name columns of the record layout: a longer name does not read back.
constexpr std::size_t kMaxName = list::kNameColumns;
constexpr std::string_view kCsvHeader = "name,phone,added";
constexpr std::string_view kStampExample = "Sat Mar 05 14:03:09 1994";

// The text before the first Ctrl-Z: all the door ever shows.
std::string_view readable_text(std::string_view bytes) {
  return bytes.substr(0, list::readable_end(bytes));
}

// Calls `fn(line_no, line)` for every line of `text` (no Ctrl-Z in it), its
// LF taken off and every CR dropped, as the door reads it (list/'s walk).
template <typename Fn>
void for_each_numbered_line(std::string_view text, Fn&& fn) {
  int line_no = 0;
  list::for_each_text_line(text, [&](std::string_view line, bool) { fn(++line_no, line); });
}

bool is_control(unsigned char c) { return c < 32 || c == 127; }

// A name from the list for a UTF-8 file: CP437 letters translated, control
// bytes (which hand-edited lines may hold) as "?" so that they cannot drive
// the terminal of whoever reads the file.
std::string utf8_name(std::string_view cp437) {
  std::string out;
  for (const char ch : cp437) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_control(c))
      out += '?';
    else if (c < 0x80)
      out += ch;
    else
      out.append(kit::cp437_to_utf8(c));
  }
  return out;
}

// The CP437 byte of each UTF-8 character CP437 has above 127.
const std::unordered_map<std::string_view, char>& cp437_from_utf8() {
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string_view, char>;
    for (int c = 0x80; c <= 0xFF; ++c)
      (*m)[kit::cp437_to_utf8(static_cast<unsigned char>(c))] = static_cast<char>(c);
    return m;
  }();
  return *map;
}

// UTF-8 text back into CP437, into `out`; false, with `why` set, when it is
// not UTF-8 or holds a character CP437 lacks.
bool utf8_to_cp437(std::string_view text, std::string& out, std::string& why) {
  out.clear();
  // Most names are ASCII alone, the same bytes in both.
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    out.assign(text);
    return true;
  }
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = lead < 0x80                    ? 1
                      : lead >= 0xC2 && lead <= 0xDF ? 2
                      : lead >= 0xE0 && lead <= 0xEF ? 3
                      : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                     : 0;
    if (len == 0 || i + len > text.size()) {
      why = "the name is not UTF-8 text";
      return false;
    }
    if (len == 1) {
      out += text[i++];
      continue;
    }
    const std::string_view seq = text.substr(i, len);
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(seq[k]) & 0xC0) != 0x80) {
        why = "the name is not UTF-8 text";
        return false;
      }
    }
    const auto& map = cp437_from_utf8();
    const auto found = map.find(seq);
    if (found == map.end()) {
      why = "the name holds \"" + std::string(seq) +
            "\", which the list's character set (CP437) lacks";
      return false;
    }
    out += found->second;
    i += len;
  }
  return true;
}

using base::all_digits;

// "555-123-4567": the door's key, cut into its parts; its list::key_code,
// 0 when it is none.
std::uint64_t key_parts(std::string_view s, std::string_view parts[3]) {
  const std::uint64_t code = list::key_code(s);
  if (code == 0) return 0;
  const std::size_t d1 = s.find('-');
  const std::size_t d2 = s.find('-', d1 + 1);
  parts[0] = s.substr(0, d1);
  parts[1] = s.substr(d1 + 1, d2 - d1 - 1);
  parts[2] = s.substr(d2 + 1);
  return code;
}

// Whether `stamp` is an "Added" date as the door writes it: a record with it
// reads back whole.
bool stamp_ok(std::string_view stamp) { return list::stamp_shape(stamp); }

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A field for a message, in quotes; a long one cut short, so that a
// refusal stays one readable line.
std::string quoted(std::string_view s) {
  constexpr std::size_t kShown = 40;
  if (s.size() <= kShown) return "\"" + std::string(s) + "\"";
  return "\"" + std::string(s.substr(0, kShown)) + "...\" (" + std::to_string(s.size()) +
         " characters)";
}

// The record an import line stands for: `name` in CP437. Refusals say why.
// A row without a date gets `now`, as an entry added now would.
// The record's fields go into `row` as views of the arguments; false when
// there is none.
bool fill_row(ImportRow& row, std::string_view name, std::string_view phone, std::string_view added,
              std::string_view now, std::string& why) {
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);  // the filling's
  if (name.empty()) {
    why = "no name";
    return false;
  }
  if (std::any_of(name.begin(), name.end(),
                  [](char c) { return is_control(static_cast<unsigned char>(c)); })) {
    why = "the name holds a control character";
    return false;
  }
  if (name.size() > kMaxName) {
    why = "name too long: " + std::to_string(name.size()) + " characters (at most " +
          std::to_string(kMaxName) + ")";
    return false;
  }
  phone = trim_spaces(phone);
  std::string_view parts[3];
  if (std::none_of(phone.begin(), phone.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    why = "no number";
    return false;
  }
  const std::uint64_t code = key_parts(phone, parts);
  if (code == 0) {
    why = "bad number " + quoted(phone) + " (wanted digits as in 555-123-4567)";
    return false;
  }
  added = trim_spaces(added);
  if (added.empty()) added = now;
  if (added.empty()) {
    why = "no \"Added\" date";
    return false;
  }
  if (!stamp_ok(added)) {
    why = "bad \"Added\" date " + quoted(added) + " (wanted as in " + std::string(kStampExample) +
          ")";
    return false;
  }
  // Every check above is one Record::parse makes: the line reads back as
  // this record (the tests hold the two together).
  row.name = name;
  row.area_code = parts[0];
  row.prefix = parts[1];
  row.last_four = parts[2];
  row.added = added;
  row.key = phone;  // the parts as key_code read them, nothing else
  row.code = code;
  return true;
}

list::Record record_of(const ImportRow& row) {
  return list::Record{std::string(row.name), std::string(row.area_code), std::string(row.prefix),
                      std::string(row.last_four), std::string(row.added)};
}

std::optional<list::Record> make_record(std::string_view name, std::string_view phone,
                                        std::string_view added, std::string_view now,
                                        std::string& why) {
  ImportRow row;
  if (!fill_row(row, name, phone, added, now, why)) return std::nullopt;
  return record_of(row);
}

// A door-format line (not blank): its record, or why it is none.
std::optional<list::Record> door_line_record(std::string_view line, std::string& why) {
  if (const auto r = list::Record::parse(line))
    return make_record(r->name, r->key(), r->added, {}, why);
  // Not read as a record: find out what is wrong with it.
  constexpr std::string_view kAdded = "   Added ";
  const std::size_t tail = kAdded.size() + kStampExample.size();
  if (line.size() < tail || line.substr(line.size() - tail, kAdded.size()) != kAdded ||
      !stamp_ok(line.substr(line.size() - kStampExample.size()))) {
    why = "not in the door's layout (no \"Added\" date at the end)";
    return std::nullopt;
  }
  std::string_view body = line.substr(0, line.size() - tail);
  while (!body.empty() && body.back() == ' ') body.remove_suffix(1);
  if (body.size() <= kMaxName) {
    why = "no number";
    return std::nullopt;
  }
  // The digits and dashes that end the body: a number after a name longer
  // than the name columns, or after too many spaces, or a bad number where
  // the number belongs.
  std::size_t start = body.size();
  while (start > 0 && (all_digits(body.substr(start - 1, 1)) || body[start - 1] == '-')) --start;
  std::string_view parts[3];
  if (key_parts(body.substr(start), parts)) {
    std::string_view name = body.substr(0, start);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (name.size() > kMaxName)
      why = "name too long: " + std::to_string(name.size()) + " characters (at most " +
            std::to_string(kMaxName) + ")";
    else
      why = "not in the door's layout (the number goes in columns 27 to 38)";
    return std::nullopt;
  }
  why = "bad number " + quoted(trim_spaces(body.substr(kMaxName))) +
        " (wanted digits as in 555-123-4567)";
  return std::nullopt;
}

// The entries of the list, in order, as views into it.
template <typename Fn>
void for_each_record(std::string_view list_bytes, Fn&& fn) {
  for_each_numbered_line(readable_text(list_bytes), [&](int, std::string_view line) {
    if (const auto r = list::RecordView::parse(line)) fn(*r);
  });
}

// The digits of `n` characters at `p` as a number.
unsigned number_at(std::string_view s, std::size_t at, std::size_t n) {
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v * 10 + static_cast<unsigned>(s[at + i] - '0');
  return v;
}

// A stamp (in the door's shape) as a number that sorts by time:
// yyyymmddhhmmss.
std::uint64_t sortable(std::string_view stamp) {
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const std::uint64_t month = kMonths.find(stamp.substr(4, 3)) / 3 + 1;
  std::uint64_t t = number_at(stamp, 20, 4);
  t = t * 100 + month;
  t = t * 100 + number_at(stamp, 8, 2);
  t = t * 100 + number_at(stamp, 11, 2);
  t = t * 100 + number_at(stamp, 14, 2);
  return t * 100 + number_at(stamp, 17, 2);
}

// Export text on its way out: handed on in large blocks, so that a long
// list is never all in memory at once.
class Out {
 public:
  explicit Out(const std::function<void(std::string_view)>& sink) : sink_(sink) {
    text_.reserve(kBlock + 4096);
  }
  ~Out() { flush(); }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  Out& operator+=(std::string_view s) {
    text_ += s;
    if (text_.size() >= kBlock) flush();
    return *this;
  }
  Out& operator+=(char c) { return *this += std::string_view(&c, 1); }
  void flush() {
    if (!text_.empty()) sink_(text_);
    text_.clear();
  }

 private:
  static constexpr std::size_t kBlock = 1 << 20;
  const std::function<void(std::string_view)>& sink_;
  std::string text_;
};

// A cell a spreadsheet would take for a formula: one that begins with = + -
// @, a tab or a CR, after any apostrophes (so that a text that began with
// apostrophes before such a sign comes back with all of them).
bool formula_like(std::string_view field) {
  const std::size_t first = field.find_first_not_of('\'');
  return first != std::string_view::npos &&
         std::string_view("=+-@\t\r").find(field[first]) != std::string_view::npos;
}

// The cell as written: a formula-like one gets a leading apostrophe, which
// spreadsheets show as text; import takes it off again.
std::string csv_field(std::string_view text) {
  std::string guarded;
  if (formula_like(text)) guarded = "'" + std::string(text);
  const std::string_view field = guarded.empty() ? text : std::string_view(guarded);
  const bool quote = field.find_first_of(",\"\r\n") != std::string_view::npos ||
                     (!field.empty() && (field.front() == ' ' || field.back() == ' '));
  if (!quote) return std::string(field);
  std::string out = "\"";
  for (const char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", b);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string html_text(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

using Sink = std::function<void(std::string_view)>;

void export_csv(std::string_view list_bytes, const Sink& sink) {
  Out out(sink);
  out += kCsvHeader;
  out += "\r\n";
  for_each_record(list_bytes, [&](const list::RecordView& r) {
    out += csv_field(utf8_name(r.name));
    out += ',';
    out += csv_field(r.key);
    out += ',';
    out += csv_field(r.added);
    out += "\r\n";
  });
}

void export_json(std::string_view list_bytes, const Sink& sink) {
  Out out(sink);
  out += "[";
  bool first = true;
  for_each_record(list_bytes, [&](const list::RecordView& r) {
    out += first ? "\n" : ",\n";
    first = false;
    out += "  {\"name\": ";
    out += json_string(utf8_name(r.name));
    out += ", \"phone\": ";
    out += json_string(r.key);
    out += ", \"added\": ";
    out += json_string(r.added);
    out += "}";
  });
  out += first ? "]\n" : "\n]\n";
}

void export_html(std::string_view list_bytes, const Sink& sink) {
  // The count heads the page: one pass for it, one for the rows.
  long long count = 0;
  for_each_record(list_bytes, [&](const list::RecordView&) { ++count; });
  Out out(sink);
  out +=
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<title>BBS list</title>\n"
      "<style>\n"
      "body { font-family: monospace; background: #000; color: #ccc; }\n"
      "table { border-collapse: collapse; }\n"
      "th, td { text-align: left; padding: 0.1em 1em; }\n"
      "th { color: #fff; border-bottom: 1px solid #ccc; }\n"
      "</style>\n"
      "</head>\n"
      "<body>\n"
      "<h1>BBS list</h1>\n"
      "<p>";
  out += std::to_string(count) + (count == 1 ? " entry" : " entries");
  out +=
      "</p>\n"
      "<table>\n"
      "<thead><tr><th>Name</th><th>Phone</th><th>Added</th></tr></thead>\n"
      "<tbody>\n";
  for_each_record(list_bytes, [&](const list::RecordView& r) {
    out += "<tr><td>";
    out += html_text(utf8_name(r.name));
    out += "</td><td>";
    out += html_text(r.key);
    out += "</td><td>";
    out += html_text(r.added);
    out += "</td></tr>\n";
  });
  out +=
      "</tbody>\n"
      "</table>\n"
      "</body>\n"
      "</html>\n";
}

void export_tip(std::string_view list_bytes, const Sink& sink) {
  Out out(sink);
  for_each_record(list_bytes, [&](const list::RecordView& r) {
    std::string name = utf8_name(r.name);
    if (name.empty()) name = "(no name)";
    std::replace(name.begin(), name.end(), ' ', '_');
    if (name.front() == '#') name.front() = '_';  // a comment line otherwise
    out += name;
    out += "\t";
    out += r.key;
    out += "\n";
  });
}

void export_syncterm(std::string_view list_bytes, const Sink& sink) {
  Out out(sink);
  bool first = true;
  std::unordered_map<std::string, int> seen;
  for_each_record(list_bytes, [&](const list::RecordView& r) {
    // A section name ends at the first "]"; readers trim spaces around it.
    std::string name;
    for (const char ch : r.name) {
      const auto c = static_cast<unsigned char>(ch);
      name += is_control(c) ? '?' : c == '[' ? '(' : c == ']' ? ')' : ch;
    }
    name = std::string(trim_spaces(name));
    if (name.empty()) name = "(no name)";
    if (const int n = ++seen[name]; n > 1) name += " (" + std::to_string(n) + ")";
    if (!first) out += "\n";
    first = false;
    out += "[";
    out += name;
    out += "]\nConnectionType=Modem\nAddress=";
    out += r.key;
    out += "\n";
  });
}

// ---- import: CSV

struct CsvRow {
  int line_no = 0;
  // Unquoted fields point into the text, quoted ones (their quotes undone)
  // into buffers the next rows use again.
  std::vector<std::string_view> fields;
  std::string error;  // a row that could not be read as CSV
};

// The bytes that end an unquoted field (or make it faulty): a test a byte.
constexpr auto kEndsUnquoted = [] {
  std::array<bool, 256> ends{};
  ends[static_cast<unsigned char>(',')] = true;
  ends[static_cast<unsigned char>('\n')] = true;
  ends[static_cast<unsigned char>('"')] = true;
  return ends;
}();

// Calls each(row) for the RFC 4180 rows of `text` in order (CR bytes
// already dropped, so a row ends at LF).
template <class Fn>
void for_each_csv_row(std::string_view text, Fn&& each) {
  std::size_t i = 0;
  int line_no = 1;
  std::deque<std::string> unquoted;  // a buffer per field place; a deque never moves them
  CsvRow row;
  while (i < text.size()) {
    row.line_no = line_no;
    row.fields.clear();
    row.error.clear();
    for (;;) {  // a field each round
      const std::size_t place = row.fields.size();
      if (text[i] == '"') {
        if (place == unquoted.size()) unquoted.emplace_back();
        std::string& field = unquoted[place];
        field.clear();
        ++i;
        for (;;) {
          if (i == text.size()) {
            row.error = "a quoted field is not closed";
            break;
          }
          if (text[i] == '"') {
            ++i;
            if (i == text.size() || text[i] != '"') break;
          }
          if (text[i] == '\n') ++line_no;
          field += text[i++];
        }
        if (row.error.empty() && i < text.size() && text[i] != ',' && text[i] != '\n')
          row.error = "text after a closing quote";
        if (row.error.empty()) row.fields.push_back(field);
      } else {
        const std::size_t start = i;
        while (i < text.size() && !kEndsUnquoted[static_cast<unsigned char>(text[i])]) ++i;
        if (i < text.size() && text[i] == '"')
          row.error = "a quote inside a field that does not start with one";
        else
          row.fields.push_back(text.substr(start, i - start));
      }
      if (!row.error.empty()) {
        // The rest of the line goes with the faulty row.
        while (i < text.size() && text[i] != '\n') ++i;
        if (i < text.size()) {
          ++i;
          ++line_no;
        }
        break;
      }
      if (i < text.size() && text[i] == ',') {
        ++i;
        if (i < text.size()) continue;
        row.fields.emplace_back();  // "a,b," ends with an empty field
      }
      if (i < text.size()) {  // the LF
        ++i;
        ++line_no;
      }
      break;
    }
    each(row);
  }
}

// A cell as export wrote it back to its text: the apostrophe that guards a
// formula-like cell goes.
std::string_view unguarded(std::string_view field) {
  if (field.starts_with('\'') && formula_like(field.substr(1))) return field.substr(1);
  return field;
}

bool is_csv_header(std::string_view first_line) {
  std::string lower(trim_spaces(first_line));
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == kCsvHeader;
}

}  // namespace

std::string stats_text(std::string_view list_bytes, const list::PageCount& pages) {
  long long entries = 0;
  long long hand_written = 0;
  long long blank = 0;
  long long no_number = 0;
  std::vector<std::uint64_t> numbers;  // digits alone, packed
  // Counts by year ("yyyy") and by area code (0 to 3 digits, so "05" and
  // "5" apart: one place per length and value).
  std::vector<long long> per_year(10000);
  std::vector<long long> per_area(1 + 10 + 100 + 1000);
  std::uint64_t oldest = 0;
  std::uint64_t newest = 0;
  // Copies: a line without its CR bytes lives in a buffer used again.
  std::string oldest_stamp;
  std::string newest_stamp;
  for_each_numbered_line(readable_text(list_bytes), [&](int, std::string_view line) {
    const auto r = list::RecordView::parse(line);
    if (!r) {
      ++hand_written;
      if (trim_spaces(line).empty()) ++blank;
      return;
    }
    ++entries;
    const std::uint64_t digits = pack_digits(r->key);
    if (digits == 0)  // no digit at all
      ++no_number;
    else
      numbers.push_back(digits);
    ++per_year[number_at(r->added, 20, 4)];
    static constexpr std::size_t kBeforeLength[4] = {0, 1, 11, 111};
    ++per_area[kBeforeLength[r->area_code.size()] +
               number_at(r->area_code, 0, r->area_code.size())];
    const std::uint64_t when = sortable(r->added);
    if (oldest_stamp.empty() || when < oldest) oldest = when, oldest_stamp = r->added;
    if (newest_stamp.empty() || when > newest) newest = when, newest_stamp = r->added;
  });
  long long repeated = 0;
  long long on_entries = 0;
  std::vector<std::uint64_t> scratch;
  radix_sort(numbers, scratch);
  for (std::size_t i = 0; i < numbers.size();) {
    std::size_t j = i + 1;
    while (j < numbers.size() && numbers[j] == numbers[i]) ++j;
    if (j - i > 1) {
      ++repeated;
      on_entries += static_cast<long long>(j - i);
    }
    i = j;
  }

  std::string out;
  auto line = [&out](const std::string& label, const std::string& value) {
    out += label + ": " + value + "\n";
  };
  line("entries", std::to_string(entries));
  line("pages", std::to_string(pages.pagers));
  line("hand-written lines",
       std::to_string(hand_written) + (blank > 0 ? " (" + std::to_string(blank) + " blank)" : ""));
  line("numbers listed more than once",
       std::to_string(repeated) +
           (repeated > 0 ? " (on " + std::to_string(on_entries) + " entries)" : ""));
  if (no_number > 0) line("entries without a number", std::to_string(no_number));
  line("oldest added", entries > 0 ? oldest_stamp : "none");
  line("newest added", entries > 0 ? newest_stamp : "none");
  // Each table in the order of its keys as text.
  auto table = [&out](const char* title, std::vector<std::pair<std::string, long long>> counts) {
    std::sort(counts.begin(), counts.end());
    out += std::string(title) + ":" + (counts.empty() ? " none" : "") + "\n";
    for (const auto& [key, n] : counts) {
      char row[64];
      std::snprintf(row, sizeof row, "  %-6s %lld\n", key.c_str(), n);
      out += row;
    }
  };
  std::vector<std::pair<std::string, long long>> years;
  for (std::size_t y = 0; y < per_year.size(); ++y) {
    if (per_year[y] == 0) continue;
    char year[24];
    std::snprintf(year, sizeof year, "%04zu", y);
    years.emplace_back(year, per_year[y]);
  }
  std::vector<std::pair<std::string, long long>> areas;
  for (std::size_t length = 0, at = 0; length <= 3; ++length) {
    const std::size_t values = length == 0 ? 1 : length == 1 ? 10 : length == 2 ? 100 : 1000;
    for (std::size_t v = 0; v < values; ++v, ++at) {
      if (per_area[at] == 0) continue;
      char code[24];
      std::snprintf(code, sizeof code, "%0*zu", static_cast<int>(length), v);
      areas.emplace_back(length == 0 ? "(none)" : code, per_area[at]);
    }
  }
  table("entries per year", std::move(years));
  table("entries per area code", std::move(areas));
  return out;
}

std::string stats_text(std::string_view list_bytes) {
  const auto stream = list::list_read_bytes(std::string(list_bytes));
  return stats_text(list_bytes, list::list_count_pages(*stream));
}

LeftOut left_out_lines(std::string_view list_bytes, std::size_t cap) {
  LeftOut out;
  const std::string_view text = readable_text(list_bytes);
  for_each_numbered_line(text, [&](int line_no, std::string_view line) {
    ++out.total;
    if (list::RecordView::parse(line)) return;
    ++out.lines;
    if (out.first.size() < cap) out.first.push_back(static_cast<std::size_t>(line_no));
    if (line_number(line)) ++out.with_number;
  });
  const std::string_view hidden = list_bytes.substr(text.size());
  out.hidden_bytes = static_cast<std::size_t>(
      std::count_if(hidden.begin(), hidden.end(), [](char c) { return c != kCtrlZ; }));
  return out;
}

std::string left_out_note(const LeftOut& left, std::string_view command) {
  std::string note;
  if (left.lines > 0) {
    note = std::string(command) + " left out " + std::to_string(left.lines) + " of " +
           std::to_string(left.total) + " lines, not entries in the door's record layout: line" +
           (left.lines == 1 ? " " : "s ");
    for (std::size_t i = 0; i < left.first.size(); ++i)
      note += (i > 0 ? ", " : "") + std::to_string(left.first[i]);
    if (left.lines > left.first.size())
      note += " and " + std::to_string(left.lines - left.first.size()) + " more";
    if (left.with_number > 0)
      note += "; " + std::to_string(left.with_number) +
              (left.with_number == 1 ? " holds a number" : " hold numbers") +
              " the door counts as listed";
    note += " (velloquard-list check says what is wrong with each)\n";
  }
  if (left.hidden_bytes > 0)
    note += std::string(command) + " did not read the " + std::to_string(left.hidden_bytes) +
            " bytes hidden after a Ctrl-Z (velloquard-list check says where)\n";
  return note;
}

std::optional<ExportFormat> parse_export_format(std::string_view name) {
  if (name == "csv") return ExportFormat::csv;
  if (name == "json") return ExportFormat::json;
  if (name == "html") return ExportFormat::html;
  if (name == "tip") return ExportFormat::tip;
  if (name == "syncterm") return ExportFormat::syncterm;
  return std::nullopt;
}

void export_list(std::string_view list_bytes, ExportFormat format,
                 const std::function<void(std::string_view)>& sink) {
  switch (format) {
    case ExportFormat::csv:
      return export_csv(list_bytes, sink);
    case ExportFormat::json:
      return export_json(list_bytes, sink);
    case ExportFormat::html:
      return export_html(list_bytes, sink);
    case ExportFormat::tip:
      return export_tip(list_bytes, sink);
    case ExportFormat::syncterm:
      return export_syncterm(list_bytes, sink);
  }
}

std::string export_list(std::string_view list_bytes, ExportFormat format) {
  std::string text;
  export_list(list_bytes, format, [&text](std::string_view block) { text += block; });
  return text;
}

void parse_import_rows(std::string& file_bytes, std::string_view now,
                       const std::function<void(ImportRow&)>& each) {
  // Text hidden behind a Ctrl-Z is not read, as in the door; say so at the
  // end.
  const std::size_t z = file_bytes.find(kCtrlZ);
  ImportRow hidden_note;
  if (z != std::string::npos) {
    const std::string_view after = std::string_view(file_bytes).substr(z);
    const std::size_t hidden = static_cast<std::size_t>(
        std::count_if(after.begin(), after.end(), [](char c) { return c != kCtrlZ; }));
    if (hidden > 0) {
      hidden_note.line_no =
          static_cast<int>(std::count(file_bytes.begin(),
                                      file_bytes.begin() + static_cast<std::ptrdiff_t>(z), '\n')) +
          1;
      hidden_note.refused = "a Ctrl-Z here ends the text: the " + std::to_string(hidden) +
                            " bytes after it were not read";
    }
    file_bytes.resize(z);
  }
  // CR bytes go in place: the file's copy is the only one kept.
  // A run of bytes between two CRs at a time, not byte by byte: a file
  // with CR LF line ends has one a line.
  if (std::size_t kept = file_bytes.find('\r'); kept != std::string::npos) {
    char* const bytes = file_bytes.data();
    const std::size_t size = file_bytes.size();
    for (std::size_t at = kept + 1; at < size;) {
      const void* cr = std::memchr(bytes + at, '\r', size - at);
      const std::size_t end =
          cr == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(cr) - bytes);
      std::memmove(bytes + kept, bytes + at, end - at);
      kept += end - at;
      at = end + 1;
    }
    file_bytes.resize(kept);
  }
  std::string_view text = file_bytes;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a byte order mark

  const std::string_view first_line = text.substr(0, text.find('\n'));
  ImportRow item;
  if (is_csv_header(first_line)) {
    std::string name;  // the name in CP437, made again for each row
    for_each_csv_row(text, [&](const CsvRow& row) {
      if (row.line_no == 1) return;  // the header
      if (row.error.empty() && row.fields.size() == 1 && trim_spaces(row.fields[0]).empty())
        return;  // a blank line
      item.line_no = row.line_no;
      item.ok = false;
      item.refused.clear();
      if (!row.error.empty()) {
        item.refused = "not CSV: " + row.error;
      } else if (row.fields.size() != 3) {
        item.refused =
            "wanted 3 fields (name,phone,added), found " + std::to_string(row.fields.size());
      } else if (utf8_to_cp437(unguarded(row.fields[0]), name, item.refused)) {
        item.ok = fill_row(item, name, unguarded(row.fields[1]), unguarded(row.fields[2]), now,
                           item.refused);
      }
      each(item);
    });
  } else {
    std::string key;
    for_each_numbered_line(text, [&](int line_no, std::string_view line) {
      if (trim_spaces(line).empty()) return;
      item.line_no = line_no;
      item.refused.clear();
      item.ok = false;
      const auto record = door_line_record(line, item.refused);
      if (record) {
        // Views of `record`, which lives until `each` returns.
        key = record->key();
        item.ok = fill_row(item, record->name, key, record->added, {}, item.refused);
      }
      each(item);
    });
  }
  if (hidden_note.line_no > 0) each(hidden_note);
}

void parse_import(std::string& file_bytes, std::string_view now,
                  const std::function<void(ImportItem&)>& each) {
  ImportItem item;
  parse_import_rows(file_bytes, now, [&](ImportRow& row) {
    item.line_no = row.line_no;
    item.record.reset();
    if (row.ok) item.record = record_of(row);
    item.refused = row.refused;
    each(item);
  });
}

std::vector<ImportItem> parse_import(std::string_view file_bytes, std::string_view now) {
  std::vector<ImportItem> items;
  std::string copy(file_bytes);
  parse_import(copy, now, [&](ImportItem& item) { items.push_back(item); });
  return items;
}

}  // namespace vq::tool
