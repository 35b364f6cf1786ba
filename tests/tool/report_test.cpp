// The tool's reports over list bytes: stats, each export format, and
// reading an import file, including names that CSV, JSON, HTML and INI must
// guard against, and lists as hand editors and DOS leave them.
#include "tool/report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/labels.hpp"

namespace vq::tool {
namespace {

// The stamp rec gives a record unless one is passed; the expected outputs below splice it in
// wherever a case sets none.
const std::string kStamp = "Sat Mar 05 14:03:09 1994";

// Builds a record from name, area code, prefix, last digits and added stamp, in that order;
// exports join the three number parts with dashes, so rec("H", "5", "5", "5") shows as 5-5-5.
list::Record rec(std::string name, std::string area, std::string prefix, std::string last,
                 std::string added = kStamp) {
  return {std::move(name), std::move(area), std::move(prefix), std::move(last), std::move(added)};
}

// The line the door writes for the record (CR LF included).
std::string line(const list::Record& r) { return r.line(); }

// Each case is a list's raw bytes and the whole text stats_text must return for it, compared
// exactly.
TEST(Stats, Table) {
  struct Case {
    const char* what;
    std::string list;
    std::string text;
  };
  const std::string a = line(rec("Alpha", "555", "123", "4567", "Mon Jan 03 10:00:00 1994"));
  // Beta (555-12-3456) and Gamma (55-512-3456) are split differently but share the digits
  // 555123456, so the second case expects one number listed more than once, on 2 entries.
  const std::string b = line(rec("Beta", "555", "12", "3456", "Sun Dec 31 23:59:59 1995"));
  const std::string g = line(rec("Gamma", "55", "512", "3456", "Tue Feb 01 00:00:00 1994"));
  const std::string d = line(rec("Delta", "212", "555", "0000", "Wed Mar 02 08:00:00 1994"));
  // Twenty-one entries, B0 to B20, whose last parts run from 1000 to 1020, so no number repeats.
  const std::string twenty_one = [] {
    std::string s;
    for (int i = 0; i < 21; ++i)
      s += line(rec("B" + std::to_string(i), "555", "100", std::to_string(1000 + i)));
    return s;
  }();
  // In these cases, a header line and a blank line are hand-written lines, not entries. With LF
  // only, a line with no end still counts as hand-written, and a Ctrl-Z hides what follows. 21
  // lines give two pages, and an empty list still gives one. The long-line case cuts three lines'
  // worth of a's bytes from twenty_one. Each of those lines is as wide as a, since every number is
  // 12 characters, so 18 entries are left. The 200-character line then pushes them to two pages.
  const std::vector<Case> cases = {
      {"an empty list is one empty page", "",
       "entries: 0\npages: 1\nhand-written lines: 0\nnumbers listed more than once: 0\n"
       "oldest added: none\nnewest added: none\nentries per year: none\n"
       "entries per area code: none\n"},
      {"entries, a hand-written line, a blank one; duplicates by digits alone",
       "-- My favourite boards --\r\n" + a + b + "\r\n" + g + d,
       "entries: 4\npages: 1\nhand-written lines: 2 (1 blank)\n"
       "numbers listed more than once: 1 (on 2 entries)\n"
       "oldest added: Mon Jan 03 10:00:00 1994\nnewest added: Sun Dec 31 23:59:59 1995\n"
       "entries per year:\n  1994   3\n  1995   1\n"
       "entries per area code:\n  212    1\n  55     1\n  555    2\n"},
      {"LF only, a last line without its end, and text hidden after a Ctrl-Z",
       "Alpha" + std::string(21, ' ') + "555-123-4567   Added Mon Jan 03 10:00:00 1994\nNo end" +
           "\x1a" + b + "\x1a",
       "entries: 1\npages: 1\nhand-written lines: 1\nnumbers listed more than once: 0\n"
       "oldest added: Mon Jan 03 10:00:00 1994\nnewest added: Mon Jan 03 10:00:00 1994\n"
       "entries per year:\n  1994   1\nentries per area code:\n  555    1\n"},
      {"21 lines are two pages", twenty_one,
       "entries: 21\npages: 2\nhand-written lines: 0\nnumbers listed more than once: 0\n"
       "oldest added: " +
           kStamp + "\nnewest added: " + kStamp +
           "\n"
           "entries per year:\n  1994   21\nentries per area code:\n  555    21\n"},
      {"a long line counts as its pieces for the pages, and is hand-written",
       twenty_one.substr(0, twenty_one.size() - 3 * a.size()) + std::string(200, 'x') + "\r\n",
       "entries: 18\npages: 2\nhand-written lines: 1\nnumbers listed more than once: 0\n"
       "oldest added: " +
           kStamp + "\nnewest added: " + kStamp +
           "\n"
           "entries per year:\n  1994   18\nentries per area code:\n  555    18\n"},
      {"CR bytes inside lines are dropped, as the door drops them",
       "Al\r" + line(rec("Alpha", "555", "123", "4567", "Mon Apr 05 18:11:31 1980")).substr(2) +
           "hand\rwritten\r\n" + b,
       "entries: 2\npages: 1\nhand-written lines: 1\nnumbers listed more than once: 0\n"
       "oldest added: Mon Apr 05 18:11:31 1980\nnewest added: Sun Dec 31 23:59:59 1995\n"
       "entries per year:\n  1980   1\n  1995   1\nentries per area code:\n  555    2\n"},
      {"the empty entries callers leave", line(rec("", "", "", "")) + line(rec("x", "", "", "")),
       "entries: 2\npages: 1\nhand-written lines: 0\nnumbers listed more than once: 0\n"
       "entries without a number: 2\n"
       "oldest added: " +
           kStamp + "\nnewest added: " + kStamp +
           "\n"
           "entries per year:\n  1994   2\nentries per area code:\n  (none) 2\n"},
  };
  // A CR inside a line is removed before the line is read, so "Al\r" followed by the rest of
  // Alpha's line is still Alpha's entry. Entries without a number add an "entries without a
  // number" line, absent when there are none, and count under area code (none).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(stats_text(c.list), c.text);
  }
}

// Format names are matched exactly: upper case, a trailing space, a short form and the empty name
// all give nullopt.
TEST(Export, FormatNames) {
  EXPECT_EQ(parse_export_format("csv"), ExportFormat::csv);
  EXPECT_EQ(parse_export_format("json"), ExportFormat::json);
  EXPECT_EQ(parse_export_format("html"), ExportFormat::html);
  EXPECT_EQ(parse_export_format("tip"), ExportFormat::tip);
  EXPECT_EQ(parse_export_format("syncterm"), ExportFormat::syncterm);
  for (const char* bad : {"", "CSV", "xml", "csv ", "htm"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_export_format(bad), std::nullopt);
  }
}

// Names each format has to guard against, and what a list holds besides
// entries: a header line, a long line, a CP437 letter (0x82, e acute), a tab
// a hand editor left, and an entry hidden after a Ctrl-Z.
const std::string kTricky = "=== Boards ===\r\n" + line(rec("Comma, Inc", "555", "100", "1000")) +
                            line(rec("Say \"Hi\"", "555", "100", "1001")) + std::string(100, '-') +
                            "\r\n" + line(rec("<b>&Co's</b>", "55", "1", "1002")) +
                            line(rec("#1 [Best] BBS", "555", "100", "1003")) +
                            line(rec(" Caf\x82\tBBS", "555", "100", "1004")) +
                            line(rec("Comma, Inc", "555", "100", "1005")) + "\x1a" +
                            line(rec("Hidden", "555", "100", "1006"));

// Checks each format's exact output for kTricky and for an empty list. A list of only a
// hand-written line and a Ctrl-Z must export the same as the empty one.
TEST(Export, EachFormatExactly) {
  struct Case {
    ExportFormat format;
    std::string tricky;  // kTricky exported
    std::string empty;   // an empty list exported
  };
  const std::string s = kStamp;
  // The header line, the 100-dash line and the entry after the Ctrl-Z never appear. The CP437 byte
  // 0x82 becomes UTF-8 é except in the syncterm output, and the tab becomes '?'. CSV quotes a name
  // that holds a comma, a quote or a leading space, doubles inner quotes, and ends rows with CR
  // LF. JSON escapes quotes with a backslash and writes one object per line.
  const std::vector<Case> cases = {
      {ExportFormat::csv,
       "name,phone,added\r\n"
       "\"Comma, Inc\",555-100-1000," +
           s +
           "\r\n"
           "\"Say \"\"Hi\"\"\",555-100-1001," +
           s +
           "\r\n"
           "<b>&Co's</b>,55-1-1002," +
           s +
           "\r\n"
           "#1 [Best] BBS,555-100-1003," +
           s +
           "\r\n"
           "\" Caf\xC3\xA9?BBS\",555-100-1004," +
           s +
           "\r\n"
           "\"Comma, Inc\",555-100-1005," +
           s + "\r\n",
       "name,phone,added\r\n"},
      {ExportFormat::json,
       "[\n"
       "  {\"name\": \"Comma, Inc\", \"phone\": \"555-100-1000\", \"added\": \"" +
           s +
           "\"},\n"
           "  {\"name\": \"Say \\\"Hi\\\"\", \"phone\": \"555-100-1001\", \"added\": \"" +
           s +
           "\"},\n"
           "  {\"name\": \"<b>&Co's</b>\", \"phone\": \"55-1-1002\", \"added\": \"" +
           s +
           "\"},\n"
           "  {\"name\": \"#1 [Best] BBS\", \"phone\": \"555-100-1003\", \"added\": \"" +
           s +
           "\"},\n"
           "  {\"name\": \" Caf\xC3\xA9?BBS\", \"phone\": \"555-100-1004\", \"added\": \"" +
           s +
           "\"},\n"
           "  {\"name\": \"Comma, Inc\", \"phone\": \"555-100-1005\", \"added\": \"" +
           s +
           "\"}\n"
           "]\n",
       "[]\n"},
      {ExportFormat::tip,
       "Comma,_Inc\t555-100-1000\n"
       "Say_\"Hi\"\t555-100-1001\n"
       "<b>&Co's</b>\t55-1-1002\n"
       "_1_[Best]_BBS\t555-100-1003\n"
       "_Caf\xC3\xA9?BBS\t555-100-1004\n"
       "Comma,_Inc\t555-100-1005\n",
       ""},
      {ExportFormat::syncterm,
       "[Comma, Inc]\nConnectionType=Modem\nAddress=555-100-1000\n\n"
       "[Say \"Hi\"]\nConnectionType=Modem\nAddress=555-100-1001\n\n"
       "[<b>&Co's</b>]\nConnectionType=Modem\nAddress=55-1-1002\n\n"
       "[#1 (Best) BBS]\nConnectionType=Modem\nAddress=555-100-1003\n\n"
       "[Caf\x82?BBS]\nConnectionType=Modem\nAddress=555-100-1004\n\n"
       "[Comma, Inc (2)]\nConnectionType=Modem\nAddress=555-100-1005\n",
       ""},
  };
  // The tip output turns spaces and the '#' into '_' and writes each entry as name, TAB, number,
  // LF. The syncterm output keeps the CP437 byte, drops the leading space, writes square brackets
  // in a name as parentheses, and adds " (2)" to the repeated name.
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    EXPECT_EQ(export_list(kTricky, c.format), c.tricky);
    // With no entries, CSV still writes its header, JSON writes [], and tip and syncterm write
    // nothing.
    EXPECT_EQ(export_list("", c.format), c.empty);
    EXPECT_EQ(export_list("only a hand-written line\r\n\x1a", c.format), c.empty);
  }
}

// HTML is checked by its frame, its entry count and its exact table rows, not byte for byte as a
// whole.
TEST(Export, HtmlIsOnePageWithEveryNameEscaped) {
  const std::string page = export_list(kTricky, ExportFormat::html);
  EXPECT_TRUE(
      page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"));
  EXPECT_TRUE(page.ends_with("</tbody>\n</table>\n</body>\n</html>\n"));
  // The count covers the six entries only: the hand-written lines and the hidden entry are not
  // entries.
  EXPECT_NE(page.find("<p>6 entries</p>"), std::string::npos);
  // 8 is the length of "<tbody>\n", so rows starts at the first row.
  const std::string rows = page.substr(page.find("<tbody>\n") + 8);
  // Each name has ", <, >, & and ' replaced by entities and keeps its leading space; 0x82 shows as
  // é and the tab as '?', as in the CSV.
  EXPECT_EQ(rows.substr(0, rows.find("</tbody>")),
            "<tr><td>Comma, Inc</td><td>555-100-1000</td><td>" + kStamp +
                "</td></tr>\n"
                "<tr><td>Say &quot;Hi&quot;</td><td>555-100-1001</td><td>" +
                kStamp +
                "</td></tr>\n"
                "<tr><td>&lt;b&gt;&amp;Co&#39;s&lt;/b&gt;</td><td>55-1-1002</td><td>" +
                kStamp +
                "</td></tr>\n"
                "<tr><td>#1 [Best] BBS</td><td>555-100-1003</td><td>" +
                kStamp +
                "</td></tr>\n"
                "<tr><td> Caf\xC3\xA9?BBS</td><td>555-100-1004</td><td>" +
                kStamp +
                "</td></tr>\n"
                "<tr><td>Comma, Inc</td><td>555-100-1005</td><td>" +
                kStamp + "</td></tr>\n");
  // Nothing of the list shows outside the rows.
  EXPECT_EQ(page.find("Hidden"), std::string::npos);
  EXPECT_EQ(page.find("==="), std::string::npos);
  const std::string empty = export_list("", ExportFormat::html);
  EXPECT_NE(empty.find("<p>0 entries</p>"), std::string::npos);
  // An empty list still gives a whole page, with a zero count and an empty table body.
  EXPECT_NE(empty.find("<tbody>\n</tbody>"), std::string::npos);
}

// A long list goes out in blocks as it is made, never as one text: the
// export of a list of millions of lines must not need its size in memory.
VQ_LABELLED_TEST(sanitizer_slow, Export, ALongListGoesOutInBlocks) {
  std::string list;
  // The last part, 1000 + i % 9000, stays four digits (1000 to 9999), so every line keeps the
  // door's layout; numbers repeat every 9000 entries.
  for (int i = 0; i < 120000; ++i)
    list += line(rec("Board " + std::to_string(i), "555", "100", std::to_string(1000 + i % 9000)));
  for (const ExportFormat format : {ExportFormat::csv, ExportFormat::json, ExportFormat::html,
                                    ExportFormat::tip, ExportFormat::syncterm}) {
    std::size_t blocks = 0;
    std::size_t largest = 0;
    std::size_t total = 0;
    // This overload hands the output to the callback block by block; the test keeps only counts
    // and sizes, never the text.
    export_list(list, format, [&](std::string_view block) {
      ++blocks;
      largest = std::max(largest, block.size());
      total += block.size();
    });
    // More than one block, and no block holding half the output or more, shows the export is not
    // one text handed over at once.
    EXPECT_GT(blocks, 1u) << static_cast<int>(format);
    EXPECT_LT(largest, total / 2) << static_cast<int>(format);
    // The blocks add up to as many bytes as the export returned as one string.
    EXPECT_EQ(total, export_list(list, format).size());
  }
}

// What one import item should be: its line number in the file, and either the record it gives or a
// piece of its refusal text.
struct Expected {
  int line_no;
  std::optional<list::Record> record;
  std::string refused;  // a part of the reason
};

// Compares items in order; the sizes are asserted first so that indexing want cannot run past its
// end.
void expect_items(const std::vector<ImportItem>& got, const std::vector<Expected>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("item " + std::to_string(i) + " refused: " + got[i].refused);
    EXPECT_EQ(got[i].line_no, want[i].line_no);
    EXPECT_EQ(got[i].record, want[i].record);
    // An accepted item carries no refusal. Its record, written as a door line and parsed again,
    // must come back equal.
    if (want[i].record) {
      EXPECT_EQ(got[i].refused, "");
      // What is added reads back as what was meant.
      if (got[i].record) {
        EXPECT_EQ(list::Record::parse(got[i].record->line()), got[i].record);
      }
    } else {
      // A refusal only needs to contain the expected piece, so a case can check just its key
      // words.
      EXPECT_NE(got[i].refused.find(want[i].refused), std::string::npos);
    }
  }
}

TEST(Import, Csv) {
  struct Case {
    const char* what;
    std::string file;
    std::vector<Expected> items;
  };
  const std::string s = kStamp;
  const std::vector<Case> cases = {
      {"only the header", "name,phone,added\r\n", {}},
      {"plain and quoted fields, a blank line, LF and CR LF",
       "name,phone,added\n"
       "My BBS,555-123-4567," +
           s +
           "\r\n"
           "\r\n"
           "\"Comma, Inc\",\"555-100-1000\",\"" +
           s +
           "\"\n"
           "\"Say \"\"Hi\"\"\", 55-1-2 ," +
           s,
       {{2, rec("My BBS", "555", "123", "4567"), ""},
        {4, rec("Comma, Inc", "555", "100", "1000"), ""},
        {5, rec("Say \"Hi\"", "55", "1", "2"), ""}}},
      {"a header in capitals, a byte order mark, UTF-8 names into CP437",
       "\xEF\xBB\xBFName,Phone,Added\r\nCaf\xC3\xA9,555-123-4567," + s +
           "\r\n"
           "\xE2\x96\x91\xE2\x96\x92 Grey,555-123-4568," +
           s + "\r\n",
       {{2, rec("Caf\x82", "555", "123", "4567"), ""},
        {3, rec("\xB0\xB1 Grey", "555", "123", "4568"), ""}}},
      {"names: 26 characters, 27, empty, spaces only, spaces at the end",
       "name,phone,added\n" + std::string(26, 'n') + ",555-123-4567," + s + "\n" +
           std::string(27, 'n') + ",555-123-4567," + s + "\n,555-123-4567," + s + "\n" +
           "   ,555-123-4567," + s + "\n\"Board  \",555-123-4567," + s + "\n",
       {{2, rec(std::string(26, 'n'), "555", "123", "4567"), ""},
        {3, std::nullopt, "name too long: 27 characters (at most 26)"},
        {4, std::nullopt, "no name"},
        {5, std::nullopt, "no name"},
        {6, rec("Board", "555", "123", "4567"), ""}}},
      {"names the list cannot hold",
       "name,phone,added\n\"Tab\there\",555-123-4567," + s + "\n" +
           "Euro \xE2\x82\xAC,555-123-4567," + s + "\n" + "Latin1 \xE9,555-123-4567," + s + "\n" +
           "\"Two\nlines\",555-123-4567," + s + "\nNext,555-123-4567," + s + "\n",
       {{2, std::nullopt, "control character"},
        {3, std::nullopt, "CP437"},
        {4, std::nullopt, "not UTF-8"},
        {5, std::nullopt, "control character"},
        {7, rec("Next", "555", "123", "4567"), ""}}},
      {"numbers",
       "name,phone,added\nA,," + s + "\nB,--," + s + "\nC,5551234567," + s + "\n" +
           "D,555-1234-567," + s + "\nE,555-123-45678," + s + "\nF,(555) 123-4567," + s + "\n" +
           "G,555-123-," + s + "\nH,5-5-5," + s + "\n",
       {{2, std::nullopt, "no number"},
        {3, std::nullopt, "no number"},
        {4, std::nullopt, "bad number \"5551234567\""},
        {5, std::nullopt, "bad number"},
        {6, std::nullopt, "bad number"},
        {7, std::nullopt, "bad number"},
        {8, std::nullopt, "bad number"},
        {9, rec("H", "5", "5", "5"), ""}}},
      {"dates",
       "name,phone,added\nA,555-123-4567,\nB,555-123-4567,1994-03-05\n"
       "C,555-123-4567,Sat Mar 5 14:03:09 1994\nD,555-123-4567,Sun Dec 31 23:59:59 1995\n",
       {{2, std::nullopt, "no \"Added\" date"},
        {3, std::nullopt, "bad \"Added\" date \"1994-03-05\""},
        {4, std::nullopt, "bad \"Added\" date"},
        {5, rec("D", "555", "123", "4567", "Sun Dec 31 23:59:59 1995"), ""}}},
      {"rows that are not CSV, and rows with another number of fields",
       "name,phone,added\nA,555-123-4567\nB,555-123-4567," + s + ",extra\n" +
           "C\"x\",555-123-4567," + s + "\n\"D\"x,555-123-4567," + s + "\nE,555-123-4567," + s +
           "\n\"F,555-123-4567," + s + "\nG,555-123-4567," + s + "\n",
       {{2, std::nullopt, "wanted 3 fields (name,phone,added), found 2"},
        {3, std::nullopt, "found 4"},
        {4, std::nullopt, "a quote inside a field"},
        {5, std::nullopt, "text after a closing quote"},
        {6, rec("E", "555", "123", "4567"), ""},
        {7, std::nullopt, "a quoted field is not closed"}}},
      {"a Ctrl-Z ends the text, and what it hides is reported",
       "name,phone,added\r\nA,555-123-4567," + s + "\r\n\x1a" + "B,555-123-4568," + s + "\r\n",
       {{2, rec("A", "555", "123", "4567"), ""},
        {3, std::nullopt, "a Ctrl-Z here ends the text: the 41 bytes after it were not read"}}},
      {"Ctrl-Z only at the end, as DOS editors leave it",
       "name,phone,added\r\nA,555-123-4567," + s + "\r\n\x1a\x1a",
       {{2, rec("A", "555", "123", "4567"), ""}}},
  };
  // The Ctrl-Z case expects 41 hidden bytes: "B,555-123-4568," is 15, the stamp 24 and CR LF 2.
  // Ctrl-Z bytes alone at the end give no item.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_items(parse_import(c.file), c.items);
  }
}

// A spreadsheet's rows often come without a date: they are stamped with the
// time of the import, as add stamps an entry; a bad date is still refused.
TEST(Import, RowsWithoutADateGetTheImportsTime) {
  // A fixed import time, passed to parse_import, so the expected records can name it.
  const std::string now = "Sun Dec 13 06:00:00 2026";
  const std::vector<ImportItem> items =
      parse_import("name,phone,added\r\nA,555-123-4567,\r\nB,555-123-4568,  \r\nC,555-123-4569," +
                       kStamp + "\r\nD,555-123-4570,someday\r\n",
                   now);
  // An empty date and a date of only spaces both take the import time; a given date is kept, and
  // an unreadable one is still refused.
  expect_items(items, {{2, rec("A", "555", "123", "4567", now), ""},
                       {3, rec("B", "555", "123", "4568", now), ""},
                       {4, rec("C", "555", "123", "4569"), ""},
                       {5, std::nullopt, "bad \"Added\" date \"someday\""}});
}

// A refusal quotes a long field cut short: one readable line, whatever the
// file holds.
TEST(Import, LongFieldsAreCutShortInRefusals) {
  const std::string number(10000, '5');
  const std::vector<ImportItem> items =
      parse_import("name,phone,added\nA," + number + "," + kStamp + "\n");
  ASSERT_EQ(items.size(), 1u);
  // The refusal quotes the first 40 characters and "...", then the field's full length and the
  // form wanted.
  EXPECT_EQ(items[0].refused, "bad number \"" + number.substr(0, 40) +
                                  "...\" (10000 characters) (wanted digits as in 555-123-4567)");
}

// Lines in the door's own layout: a name padded to 26 columns, the number in columns 27 to 38,
// then "   Added " and the stamp. Without a CSV header every line is read this way, and line
// numbers start at 1.
TEST(Import, DoorLines) {
  struct Case {
    const char* what;
    std::string file;
    std::vector<Expected> items;
  };
  const std::string added = "   Added " + kStamp;
  const std::vector<Case> cases = {
      {"an empty file", "", {}},
      {"records as the door writes them, LF only, blank lines, no last line end",
       line(rec("My BBS", "555", "123", "4567")) + "\n  \n" + "Other" + std::string(21, ' ') +
           "55-1-2" + added,
       {{1, rec("My BBS", "555", "123", "4567"), ""}, {4, rec("Other", "55", "1", "2"), ""}}},
      {"lines that are not records",
       "-- header --\r\n" + std::string(26, ' ') + "555-123-4567" + added + "\r\n" +
           line(rec("Nonum", "", "", "")) + line(rec("Part", "555", "", "4567")) +
           "A name longer than twenty-six555-123-4567" + added + "\r\n" + "Shifted" +
           std::string(25, ' ') + "555-123-4567" + added + "\r\n" + "Letters" +
           std::string(19, ' ') + "555-ABC-4567" + added + "\r\n" + "No number" + added + "\r\n" +
           "Tab\tin name" + std::string(15, ' ') + "555-123-4567" + added + "\r\n" +
           std::string(200, 'x') + "\r\n",
       {{1, std::nullopt, "not in the door's layout (no \"Added\" date at the end)"},
        {2, std::nullopt, "no name"},
        {3, std::nullopt, "no number"},
        {4, std::nullopt, "bad number \"555--4567\""},
        {5, std::nullopt, "name too long: 29 characters (at most 26)"},
        {6, std::nullopt, "the number goes in columns 27 to 38"},
        {7, std::nullopt, "bad number \"555-ABC-4567\""},
        {8, std::nullopt, "no number"},
        {9, std::nullopt, "control character"},
        {10, std::nullopt, "no \"Added\" date"}}},
      {"text after a Ctrl-Z is not read",
       line(rec("A", "555", "123", "4567")) + "\x1a" + line(rec("B", "555", "123", "4568")),
       {{1, rec("A", "555", "123", "4567"), ""}, {2, std::nullopt, "a Ctrl-Z here ends the text"}}},
      {"a CSV without its header is not CSV",
       "A,555-123-4567," + kStamp + "\n",
       {{1, std::nullopt, "not in the door's layout"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_items(parse_import(c.file), c.items);
  }
}

// What the tool exports as CSV it reads back as the same entries, whatever
// the names hold; hand-written lines and hidden text stay behind.
TEST(Import, CsvRoundTrip) {
  // Names that must survive CSV: commas, quotes doubled once and twice, markup, a leading space,
  // high CP437 bytes, exactly 26 characters, a formula-like =SUM, and a number used twice.
  const std::vector<list::Record> records = {
      rec("Comma, Inc", "555", "100", "1000"),
      rec("Say \"Hi\", \"\"twice\"\"", "555", "100", "1001"),
      rec("<b>&Co's</b>", "55", "1", "1002", "Sun Dec 31 23:59:59 1995"),
      rec(" Leading space", "1", "22", "333"),
      rec("Caf\x82 \xB0\xB1\xB2\xDB \xE1", "555", "100", "1003"),
      rec("Exactly twenty-six chars!!", "555", "100", "1004"),
      rec("=SUM(A1)", "555", "100", "1005"),
      rec("x", "555", "100", "1000"),  // a number twice: both come back
  };
  std::string list = "=== hand-written ===\r\n";
  for (const auto& r : records) list += r.line();
  // A 120-character line ending in LF alone, then a Ctrl-Z hiding one more entry; none of this may
  // come back.
  list += std::string(120, '#') + "\n\x1a" + line(rec("Hidden", "555", "999", "9999"));

  const std::vector<ImportItem> items = parse_import(export_list(list, ExportFormat::csv));
  ASSERT_EQ(items.size(), records.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(records[i].name);
    // Line numbers start at 2 after the header, one row per entry, so the test expects no exported
    // name to span rows.
    EXPECT_EQ(items[i].line_no, static_cast<int>(i) + 2);
    EXPECT_EQ(items[i].record, records[i]) << items[i].refused;
  }
  // And the list the door writes from them is the list's entries, byte for byte.
  std::string again;
  for (const auto& item : items) again += item.record->line();
  std::string entries;
  for (const auto& r : records) entries += r.line();
  // Rewriting the imported records must give the entries' lines exactly, so the round trip keeps
  // every byte of names, numbers and stamps.
  EXPECT_EQ(again, entries);
}

}  // namespace
}  // namespace vq::tool
