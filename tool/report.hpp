#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "list/record.hpp"
namespace vq::tool {
// `stats`: entries (lines in the door's record layout), pages (20 lines a
// page, as the door counts them), hand-written lines (not in the layout),
// numbers listed more than once (by digits alone), oldest and newest "Added"
// dates, entries per year and per area code. `list_bytes` is the whole file.
std::string stats_text(std::string_view list_bytes);
enum class ExportFormat { csv, json, html, tip, syncterm };
std::optional<ExportFormat> parse_export_format(std::string_view name);
// The list's records (hand-written lines: csv/json/html keep them with an
// empty phone? — 13B decides and documents; records only is acceptable) in
// the format: CSV (RFC 4180, header `name,phone,added`), JSON, one static
// HTML page (escaped!), `tip` phones (`name<TAB>phone`, spaces in names as
// underscores), SyncTERM's dialing directory (INI: `[name]` section per BBS,
// `ConnectionType=Modem`, `Address=` the number; names made safe for INI).
std::string export_list(std::string_view list_bytes, ExportFormat format);
// `import FILE`: CSV as exported (header `name,phone,added`), or door-format
// lines. One item per line of input (header and blank lines skipped).
struct ImportItem {
  int line_no = 0;                     // 1-based line of the input
  std::optional<list::Record> record;  // what to add, when the line makes one
  std::string refused;                 // why not, when it does not
};
std::vector<ImportItem> parse_import(std::string_view file_bytes);
}  // namespace vq::tool
