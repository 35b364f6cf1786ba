// What velloquard-list reports about the list and how it moves entries in
// and out of it: statistics, the export formats and reading an import file.
// Pure functions over bytes; the list's readable text is taken the way the
// door reads it: CR bytes are dropped, a Ctrl-Z ends it, LF ends a line.
//
// Names in the list are CP437 (DOS text). CSV, JSON, HTML and the tip
// phones file are written in UTF-8, and an import reads names as UTF-8 back
// into CP437; the SyncTERM directory keeps the CP437 bytes, which is what
// that terminal draws its menus in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "list/list_file.hpp"
#include "list/record.hpp"

namespace vq::tool {

// `stats`: entries (lines in the door's record layout), pages (20 lines a
// page, as the door counts them), hand-written lines (not in the layout),
// numbers listed more than once (by digits alone), oldest and newest "Added"
// dates, entries per year and per area code. `list_bytes` is the whole file.
std::string stats_text(std::string_view list_bytes);
// The same with the pages counted already (from the file, say, rather than
// from a copy of its bytes).
std::string stats_text(std::string_view list_bytes, const list::PageCount& pages);

// The lines export and stats leave out: those that are not entries in the
// door's record layout (before the first Ctrl-Z), numbered as show -n
// numbers them, the first `cap` of them, how many hold a number the door
// sees, and the bytes hidden after a Ctrl-Z, which nothing reads.
struct LeftOut {
  std::size_t lines = 0;
  std::size_t total = 0;
  std::vector<std::size_t> first;
  std::size_t with_number = 0;
  std::size_t hidden_bytes = 0;
};
LeftOut left_out_lines(std::string_view list_bytes, std::size_t cap = 20);
// What `command` says of them on standard error; empty when nothing was
// left out.
std::string left_out_note(const LeftOut& left, std::string_view command);

enum class ExportFormat { csv, json, html, tip, syncterm };
// "csv", "json", "html", "tip" or "syncterm"; nothing for any other name.
std::optional<ExportFormat> parse_export_format(std::string_view name);

// The list's entries (the lines in the door's record layout, in the list's
// order; hand-written lines are left out) in the format:
//   csv       RFC 4180, CR LF line ends, header `name,phone,added`; a field
//             with a comma, a quote, a line end or a space at either end
//             goes in quotes
//   json      an array of {"name", "phone", "added"} objects
//   html      one static page, a table of the three
//   tip       a phones file, `name<TAB>phone`, spaces in names as underscores
//   syncterm  a dialing directory: a `[name]` section per BBS with
//             `ConnectionType=Modem` and `Address=` the number; brackets in
//             names become parentheses, and a name met again gets " (2)"...
std::string export_list(std::string_view list_bytes, ExportFormat format);
// The same handed to `sink` in blocks as it is made, for a long list.
void export_list(std::string_view list_bytes, ExportFormat format,
                 const std::function<void(std::string_view)>& sink);

// `import FILE`: CSV as exported (its first line the header
// `name,phone,added`), or else door-format lines. One item per line of
// input (header and blank lines skipped; a CSV record that spans lines is
// one item, at its first line). A record is made only when an added line
// would read back as the same record: a name of 1 to 26 characters (the
// record layout's name columns; the add form's limit of 16 is for typing),
// a number of three groups of digits, and an "Added" date in the door's
// shape; a CSV row with an empty third field gets
// `now`, as an entry added now would. Everything else is refused, with the
// reason (long fields cut short).
struct ImportItem {
  int line_no = 0;                     // 1-based line of the input
  std::optional<list::Record> record;  // what to add, when the line makes one
  std::string refused;                 // why not, when it does not
};
std::vector<ImportItem> parse_import(std::string_view file_bytes, std::string_view now = {});
// The same item by item, for a long file: `file_bytes` is worked on in
// place (its CR bytes go), and `each` is given every item in order.
void parse_import(std::string& file_bytes, std::string_view now,
                  const std::function<void(ImportItem&)>& each);
// The same again with the record's fields as views, which hold only while
// `each` runs: a long import makes no strings for a row it does not keep.
struct ImportRow {
  int line_no = 0;
  bool ok = false;  // the row makes a record, its fields below
  std::string_view name;
  std::string_view area_code;
  std::string_view prefix;
  std::string_view last_four;
  std::string_view added;
  std::string_view key;    // "555-123-4567", as Record::key makes it
  std::uint64_t code = 0;  // list::key_code(key)
  std::string refused;     // why not, when it makes none
};
void parse_import_rows(std::string& file_bytes, std::string_view now,
                       const std::function<void(ImportRow&)>& each);

}  // namespace vq::tool
