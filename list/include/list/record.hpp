// One record of the list as the door writes it, in one place: the layout of
// the line, the phone key that the duplicate check looks for, and reading a
// line back into a record.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace vq::list {

// The name is filled with spaces to this many columns; the number follows.
inline constexpr std::size_t kNameColumns = 26;

// A record's fields where they stand in a line, for readers of many lines
// that need no copies (see Record::parse).
struct RecordView {
  std::string_view name;  // without the filling spaces
  std::string_view key;   // "555-123-4567", as the line holds it
  std::string_view area_code;
  std::string_view prefix;
  std::string_view last_four;
  std::string_view added;

  // The fields of a line in the door's layout, as Record::parse reads them;
  // nothing for any other line. The views point into `line`.
  static std::optional<RecordView> parse(std::string_view line);
};

struct Record {
  std::string name;       // as typed (the add form takes 1 to 16 characters)
  std::string area_code;  // up to 3 digits
  std::string prefix;     // up to 3 digits
  std::string last_four;  // up to 4 digits
  std::string added;      // "Sat Mar 05 14:03:09 1994", see added_stamp

  // The number as a line holds it, "555-123-4567": a line that holds this
  // holds the record's number.
  std::string key() const;
  // The line as it lands in the file, CR LF included:
  //   "My BBS                    555-123-4567   Added Sat Mar 05 14:03:09 1994"
  // A name longer than 26 columns pushes the rest to the right.
  std::string line() const;
  // The same line put at the end of `out`: a long run of records is made
  // without a string of its own for each.
  void append_line(std::string& out) const;
  // The record a line in the door's layout holds (its line end, CR LF or LF,
  // may be there or not); nothing for any other line. Spaces at the end of
  // the name cannot be told from the filling and are dropped; a name longer
  // than 26 columns is not read back.
  static std::optional<Record> parse(std::string_view line);

  bool operator==(const Record&) const = default;
};

// The line of a record of these fields, as Record::line makes it, put at
// the end of `out`.
void append_record_line(std::string& out, std::string_view name, std::string_view area_code,
                        std::string_view prefix, std::string_view last_four,
                        std::string_view added);

// Whether `s` is shaped as added_stamp writes a stamp (what a record's
// "Added" field must be to read back).
bool stamp_shape(std::string_view s);

// The "Added" stamp of a session that started at local time `t`:
// "Sat Mar 05 14:03:09 1994".
std::string added_stamp(const std::tm& t);

}  // namespace vq::list
