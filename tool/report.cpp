// Placeholder bodies so that the program links until the real stats, export
// and import land; each says plainly that it is missing.
#include "report.hpp"

namespace vq::tool {

std::string stats_text(std::string_view) { return "stats: not available in this build\n"; }

std::optional<ExportFormat> parse_export_format(std::string_view name) {
  if (name == "csv") return ExportFormat::csv;
  if (name == "json") return ExportFormat::json;
  if (name == "html") return ExportFormat::html;
  if (name == "tip") return ExportFormat::tip;
  if (name == "syncterm") return ExportFormat::syncterm;
  return std::nullopt;
}

std::string export_list(std::string_view, ExportFormat) { return {}; }

std::vector<ImportItem> parse_import(std::string_view file_bytes) {
  std::vector<ImportItem> items;
  int line_no = 0;
  std::size_t at = 0;
  while (at < file_bytes.size()) {
    std::size_t end = file_bytes.find('\n', at);
    if (end == std::string_view::npos) end = file_bytes.size();
    ++line_no;
    const std::string_view line = file_bytes.substr(at, end - at);
    if (!line.empty() && line != "\r") {
      ImportItem item;
      item.line_no = line_no;
      item.record = list::Record::parse(line);
      if (!item.record) item.refused = "not a line in the door's layout";
      items.push_back(std::move(item));
    }
    at = end + 1;
  }
  return items;
}

}  // namespace vq::tool
