// Statistics, exports and imports: the list read line by line as the door
// reads it, entries told from hand-written lines by the record layout.
#include "report.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <unordered_map>

#include "kit/cp437.hpp"
#include "list/list_file.hpp"

namespace vq::tool {

namespace {

constexpr char kCtrlZ = '\x1a';
// The name columns of the record layout: a longer name does not read back.
constexpr std::size_t kMaxName = list::kNameColumns;
constexpr std::string_view kCsvHeader = "name,phone,added";
constexpr std::string_view kStampExample = "Sat Mar 05 14:03:09 1994";

// The text before the first Ctrl-Z: all the door ever shows.
std::string_view readable_text(std::string_view bytes) {
  return bytes.substr(0, std::min(bytes.find(kCtrlZ), bytes.size()));
}

// Calls `fn(line_no, line)` for every line of `text` (no Ctrl-Z in it), its
// LF taken off and every CR dropped. A last line without its LF counts.
template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  std::string without_cr;
  int line_no = 0;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    ++line_no;
    if (line.find('\r') != std::string_view::npos) {
      without_cr.clear();
      for (const char c : line)
        if (c != '\r') without_cr += c;
      line = without_cr;
    }
    fn(line_no, line);
  }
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

// UTF-8 text back into CP437; nothing, with `why` set, when it is not UTF-8
// or holds a character CP437 lacks.
std::optional<std::string> utf8_to_cp437(std::string_view text, std::string& why) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = lead < 0x80                    ? 1
                      : lead >= 0xC2 && lead <= 0xDF ? 2
                      : lead >= 0xE0 && lead <= 0xEF ? 3
                      : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                     : 0;
    if (len == 0 || i + len > text.size()) {
      why = "the name is not UTF-8 text";
      return std::nullopt;
    }
    if (len == 1) {
      out += text[i++];
      continue;
    }
    const std::string_view seq = text.substr(i, len);
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(seq[k]) & 0xC0) != 0x80) {
        why = "the name is not UTF-8 text";
        return std::nullopt;
      }
    }
    const auto& map = cp437_from_utf8();
    const auto found = map.find(seq);
    if (found == map.end()) {
      why = "the name holds \"" + std::string(seq) +
            "\", which the list's character set (CP437) lacks";
      return std::nullopt;
    }
    out += found->second;
    i += len;
  }
  return out;
}

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "555-123-4567": three groups of 1 to 3, 1 to 3 and 1 to 4 digits.
bool number_shape(std::string_view s, std::string_view parts[3]) {
  const std::size_t d1 = s.find('-');
  if (d1 == std::string_view::npos) return false;
  const std::size_t d2 = s.find('-', d1 + 1);
  if (d2 == std::string_view::npos) return false;
  parts[0] = s.substr(0, d1);
  parts[1] = s.substr(d1 + 1, d2 - d1 - 1);
  parts[2] = s.substr(d2 + 1);
  const std::size_t most[3] = {3, 3, 4};
  for (int i = 0; i < 3; ++i)
    if (parts[i].empty() || parts[i].size() > most[i] || !all_digits(parts[i])) return false;
  return true;
}

// Whether `stamp` is an "Added" date as the door writes it: a record with it
// reads back whole.
bool stamp_ok(std::string_view stamp) {
  const list::Record probe{"x", "5", "5", "5", std::string(stamp)};
  return list::Record::parse(probe.line()) == probe;
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The record an import line stands for: `name` in CP437. Refusals say why.
std::optional<list::Record> make_record(std::string_view name, std::string_view phone,
                                        std::string_view added, std::string& why) {
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);  // the filling's
  if (name.empty()) {
    why = "no name";
    return std::nullopt;
  }
  if (std::any_of(name.begin(), name.end(),
                  [](char c) { return is_control(static_cast<unsigned char>(c)); })) {
    why = "the name holds a control character";
    return std::nullopt;
  }
  if (name.size() > kMaxName) {
    why = "name too long: " + std::to_string(name.size()) + " characters (at most " +
          std::to_string(kMaxName) + ")";
    return std::nullopt;
  }
  phone = trim_spaces(phone);
  std::string_view parts[3];
  if (phone.find_first_of("0123456789") == std::string_view::npos) {
    why = "no number";
    return std::nullopt;
  }
  if (!number_shape(phone, parts)) {
    why = "bad number " + quoted(phone) + " (wanted digits as in 555-123-4567)";
    return std::nullopt;
  }
  added = trim_spaces(added);
  if (added.empty()) {
    why = "no \"Added\" date";
    return std::nullopt;
  }
  if (!stamp_ok(added)) {
    why = "bad \"Added\" date " + quoted(added) + " (wanted as in " + std::string(kStampExample) +
          ")";
    return std::nullopt;
  }
  list::Record r{std::string(name), std::string(parts[0]), std::string(parts[1]),
                 std::string(parts[2]), std::string(added)};
  if (list::Record::parse(r.line()) != r) {  // every check above passed: cannot happen
    why = "the line would not read back as this entry";
    return std::nullopt;
  }
  return r;
}

// A door-format line (not blank): its record, or why it is none.
std::optional<list::Record> door_line_record(std::string_view line, std::string& why) {
  if (const auto r = list::Record::parse(line))
    return make_record(r->name, r->key(), r->added, why);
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
  if (number_shape(body.substr(start), parts)) {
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

// The entries of the list, in order.
template <typename Fn>
void for_each_record(std::string_view list_bytes, Fn&& fn) {
  for_each_line(readable_text(list_bytes), [&](int, std::string_view line) {
    if (const auto r = list::Record::parse(line)) fn(*r);
  });
}

std::string digits_of(const list::Record& r) { return r.area_code + r.prefix + r.last_four; }

// A stamp as something that sorts by time: "yyyy mm dd hh:mm:ss".
std::string sortable(std::string_view stamp) {
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const std::size_t month = kMonths.find(stamp.substr(4, 3)) / 3;
  const char m[3] = {static_cast<char>('0' + (month + 1) / 10),
                     static_cast<char>('0' + (month + 1) % 10), 0};
  return std::string(stamp.substr(20, 4)) + " " + m + " " + std::string(stamp.substr(8, 2)) + " " +
         std::string(stamp.substr(11, 8));
}

std::string csv_field(std::string_view field) {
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

std::string export_csv(std::string_view list_bytes) {
  std::string out = std::string(kCsvHeader) + "\r\n";
  for_each_record(list_bytes, [&](const list::Record& r) {
    out +=
        csv_field(utf8_name(r.name)) + "," + csv_field(r.key()) + "," + csv_field(r.added) + "\r\n";
  });
  return out;
}

std::string export_json(std::string_view list_bytes) {
  std::string out = "[";
  bool first = true;
  for_each_record(list_bytes, [&](const list::Record& r) {
    out += first ? "\n" : ",\n";
    first = false;
    out += "  {\"name\": " + json_string(utf8_name(r.name)) +
           ", \"phone\": " + json_string(r.key()) + ", \"added\": " + json_string(r.added) + "}";
  });
  return out + (first ? "]\n" : "\n]\n");
}

std::string export_html(std::string_view list_bytes) {
  std::string rows;
  long long count = 0;
  for_each_record(list_bytes, [&](const list::Record& r) {
    ++count;
    rows += "<tr><td>" + html_text(utf8_name(r.name)) + "</td><td>" + html_text(r.key()) +
            "</td><td>" + html_text(r.added) + "</td></tr>\n";
  });
  return "<!DOCTYPE html>\n"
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
         "<p>" +
         std::to_string(count) + (count == 1 ? " entry" : " entries") +
         "</p>\n"
         "<table>\n"
         "<thead><tr><th>Name</th><th>Phone</th><th>Added</th></tr></thead>\n"
         "<tbody>\n" +
         rows +
         "</tbody>\n"
         "</table>\n"
         "</body>\n"
         "</html>\n";
}

std::string export_tip(std::string_view list_bytes) {
  std::string out;
  for_each_record(list_bytes, [&](const list::Record& r) {
    std::string name = utf8_name(r.name);
    if (name.empty()) name = "(no name)";
    std::replace(name.begin(), name.end(), ' ', '_');
    if (name.front() == '#') name.front() = '_';  // a comment line otherwise
    out += name + "\t" + r.key() + "\n";
  });
  return out;
}

std::string export_syncterm(std::string_view list_bytes) {
  std::string out;
  std::map<std::string, int> seen;
  for_each_record(list_bytes, [&](const list::Record& r) {
    // A section name ends at the first "]"; readers trim spaces around it.
    std::string name;
    for (const char ch : r.name) {
      const auto c = static_cast<unsigned char>(ch);
      name += is_control(c) ? '?' : c == '[' ? '(' : c == ']' ? ')' : ch;
    }
    name = std::string(trim_spaces(name));
    if (name.empty()) name = "(no name)";
    if (const int n = ++seen[name]; n > 1) name += " (" + std::to_string(n) + ")";
    if (!out.empty()) out += "\n";
    out += "[" + name + "]\nConnectionType=Modem\nAddress=" + r.key() + "\n";
  });
  return out;
}

// ---- import: CSV

struct CsvRow {
  int line_no = 0;
  std::vector<std::string> fields;
  std::string error;  // a row that could not be read as CSV
};

// RFC 4180 rows of `text` (CR bytes already dropped, so a row ends at LF).
std::vector<CsvRow> csv_rows(std::string_view text) {
  std::vector<CsvRow> rows;
  std::size_t i = 0;
  int line_no = 1;
  auto step = [&] {
    if (text[i] == '\n') ++line_no;
    ++i;
  };
  while (i < text.size()) {
    CsvRow row;
    row.line_no = line_no;
    for (;;) {  // a field each round
      std::string field;
      if (text[i] == '"') {
        step();
        for (;;) {
          if (i == text.size()) {
            row.error = "a quoted field is not closed";
            break;
          }
          if (text[i] == '"') {
            ++i;
            if (i == text.size() || text[i] != '"') break;
          }
          field += text[i];
          step();
        }
        if (row.error.empty() && i < text.size() && text[i] != ',' && text[i] != '\n')
          row.error = "text after a closing quote";
      } else {
        for (; i < text.size() && text[i] != ',' && text[i] != '\n'; ++i) {
          if (text[i] == '"') {
            row.error = "a quote inside a field that does not start with one";
            break;
          }
          field += text[i];
        }
      }
      if (!row.error.empty()) {
        // The rest of the line goes with the faulty row.
        while (i < text.size() && text[i] != '\n') ++i;
        if (i < text.size()) step();
        break;
      }
      row.fields.push_back(std::move(field));
      if (i < text.size() && text[i] == ',') {
        ++i;
        if (i < text.size()) continue;
        row.fields.emplace_back();  // "a,b," ends with an empty field
      }
      if (i < text.size()) step();  // the LF
      break;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

bool is_csv_header(std::string_view first_line) {
  std::string lower(trim_spaces(first_line));
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == kCsvHeader;
}

}  // namespace

std::string stats_text(std::string_view list_bytes) {
  long long entries = 0;
  long long hand_written = 0;
  long long blank = 0;
  long long no_number = 0;
  std::map<std::string, long long> per_number;
  std::map<std::string, long long> per_year;
  std::map<std::string, long long> per_area;
  std::string oldest, newest, oldest_stamp, newest_stamp;
  for_each_line(readable_text(list_bytes), [&](int, std::string_view line) {
    const auto r = list::Record::parse(line);
    if (!r) {
      ++hand_written;
      if (trim_spaces(line).empty()) ++blank;
      return;
    }
    ++entries;
    const std::string digits = digits_of(*r);
    if (digits.empty())
      ++no_number;
    else
      ++per_number[digits];
    ++per_year[r->added.substr(20)];
    ++per_area[r->area_code.empty() ? "(none)" : r->area_code];
    const std::string when = sortable(r->added);
    if (oldest.empty() || when < oldest) oldest = when, oldest_stamp = r->added;
    if (newest.empty() || when > newest) newest = when, newest_stamp = r->added;
  });
  long long repeated = 0;
  long long on_entries = 0;
  for (const auto& [digits, n] : per_number) {
    if (n < 2) continue;
    ++repeated;
    on_entries += n;
  }
  const auto stream = list::list_read_bytes(std::string(list_bytes));
  const list::PageCount pages = list::list_count_pages(*stream);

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
  auto table = [&out](const char* title, const std::map<std::string, long long>& counts) {
    out += std::string(title) + ":" + (counts.empty() ? " none" : "") + "\n";
    for (const auto& [key, n] : counts) {
      char row[64];
      std::snprintf(row, sizeof row, "  %-6s %lld\n", key.c_str(), n);
      out += row;
    }
  };
  table("entries per year", per_year);
  table("entries per area code", per_area);
  return out;
}

std::optional<ExportFormat> parse_export_format(std::string_view name) {
  if (name == "csv") return ExportFormat::csv;
  if (name == "json") return ExportFormat::json;
  if (name == "html") return ExportFormat::html;
  if (name == "tip") return ExportFormat::tip;
  if (name == "syncterm") return ExportFormat::syncterm;
  return std::nullopt;
}

std::string export_list(std::string_view list_bytes, ExportFormat format) {
  switch (format) {
    case ExportFormat::csv:
      return export_csv(list_bytes);
    case ExportFormat::json:
      return export_json(list_bytes);
    case ExportFormat::html:
      return export_html(list_bytes);
    case ExportFormat::tip:
      return export_tip(list_bytes);
    case ExportFormat::syncterm:
      return export_syncterm(list_bytes);
  }
  return {};
}

std::vector<ImportItem> parse_import(std::string_view file_bytes) {
  std::vector<ImportItem> items;
  std::string_view text = readable_text(file_bytes);
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a byte order mark
  std::string without_cr;
  without_cr.reserve(text.size());
  for (const char c : text)
    if (c != '\r') without_cr += c;

  const std::string_view first_line = std::string_view(without_cr).substr(0, without_cr.find('\n'));
  if (is_csv_header(first_line)) {
    for (const CsvRow& row : csv_rows(without_cr)) {
      if (row.line_no == 1) continue;  // the header
      ImportItem item;
      item.line_no = row.line_no;
      if (row.error.empty() && row.fields.size() == 1 && trim_spaces(row.fields[0]).empty())
        continue;  // a blank line
      if (!row.error.empty()) {
        item.refused = "not CSV: " + row.error;
      } else if (row.fields.size() != 3) {
        item.refused =
            "wanted 3 fields (name,phone,added), found " + std::to_string(row.fields.size());
      } else if (const auto name = utf8_to_cp437(row.fields[0], item.refused)) {
        item.record = make_record(*name, row.fields[1], row.fields[2], item.refused);
      }
      items.push_back(std::move(item));
    }
  } else {
    for_each_line(without_cr, [&](int line_no, std::string_view line) {
      if (trim_spaces(line).empty()) return;
      ImportItem item;
      item.line_no = line_no;
      item.record = door_line_record(line, item.refused);
      items.push_back(std::move(item));
    });
  }

  // Text hidden behind a Ctrl-Z is not read, as in the door; say so.
  const std::size_t z = file_bytes.find(kCtrlZ);
  if (z != std::string_view::npos) {
    const std::string_view after = file_bytes.substr(z);
    const std::size_t hidden = static_cast<std::size_t>(
        std::count_if(after.begin(), after.end(), [](char c) { return c != kCtrlZ; }));
    if (hidden > 0) {
      ImportItem item;
      item.line_no =
          static_cast<int>(std::count(file_bytes.begin(),
                                      file_bytes.begin() + static_cast<std::ptrdiff_t>(z), '\n')) +
          1;
      item.refused = "a Ctrl-Z here ends the text: the " + std::to_string(hidden) +
                     " bytes after it were not read";
      items.push_back(std::move(item));
    }
  }
  return items;
}

}  // namespace vq::tool
