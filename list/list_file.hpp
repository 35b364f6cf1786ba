// The list file BBS.TXT: reading it line by line the way a DOS text-mode
// stream does, counting its pages, the phone-key test and appending one
// record. Every operation opens the file, does its work and closes it.
#pragma once

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

namespace vq::list {

inline constexpr const char* kListFile = "BBS.TXT";
// A read takes at most 79 characters, line end included, into 80 bytes.
inline constexpr std::size_t kLineBuffer = 80;
inline constexpr long long kPageLines = 20;

// The page total shown in the view header and the lines on the last page.
struct PageCount {
  long long pagers = 1;
  long long entry_count = 0;
};

// An open list file, read line by line: CR bytes are dropped, a Ctrl-Z ends
// the readable text, and a line longer than 79 characters comes in pieces.
//
// Besides the piece-by-piece reader there are two fast paths for long lists,
// both exact to the piece rules: counting what is left, and skipping whole
// lines that cannot hold a search term. They scan the block in memory and
// only ever skip complete lines.
class ListStream {
 public:
  ~ListStream();
  ListStream(const ListStream&) = delete;
  ListStream& operator=(const ListStream&) = delete;

  // Reads the next piece into `line` (kLineBuffer bytes): at most 79
  // characters, ending with its LF when the line ended within them, then a
  // zero byte. Returns the number of characters, or 0 when the readable text
  // is used up (and then leaves `line` untouched).
  std::size_t next_line(char* line);
  // The number of pieces next_line would still return; reads them all.
  long long count_rest();
  // Skips whole lines none of whose pieces holds `term`, stopping at the
  // start of the first line that may (or where the text ends). With `fold`,
  // a-z in the text match A-Z in `term`, which must be upper-case. Does
  // nothing in the middle of a line, for an empty term or a very long one.
  void skip_lines_without(std::string_view term, bool fold);
  // Whether the end of the readable text has been reached.
  bool at_end() const { return at_end_; }
  // The size of the file on disk now (0 when it cannot be told).
  long long file_size() const;
  // Non-empty when a read failed (the text then counts as ended).
  const std::string& error() const { return error_; }

  // Bytes read from the file at a time.
  static constexpr std::size_t kBlock = 128 * 1024;

 private:
  friend std::unique_ptr<ListStream> list_open_read(const char*, std::string*);
  friend std::unique_ptr<ListStream> list_open_read_at(int, long long);
  explicit ListStream(int fd) : fd_(fd) {}
  int next_byte();
  bool read_more();
  const char* whole_lines_end();

  // The fast scans read up to this many bytes past the data they look at.
  static constexpr std::size_t kPad = 64;

  int fd_;
  bool at_end_ = false;
  bool eof_ = false;         // the file has nothing more to read
  bool line_start_ = true;   // the next byte starts a line
  std::string error_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  char block_[kBlock + kPad] = {};
};

// Opens the list file for reading; nothing when it cannot be opened (`error`
// then says why, as "BBS.TXT: reason").
std::unique_ptr<ListStream> list_open_read(const char* path = kListFile,
                                           std::string* error = nullptr);

// Counts the lines of `list` into pages of 20. A last line without a line
// end is a line like any other.
PageCount list_count_pages(ListStream& list);

// Adds one line to the count, the way the start-up count does.
void count_one_more(PageCount& count);

enum class PhoneCheck { found, not_found, failed };

// Whether any line of the list file holds `key` as a substring (plain byte
// comparison over the whole line). `reader` is the 80-byte line buffer. A
// missing file holds no key. On failure `error` says why. `checked_size`,
// when given, receives the size of the file that was checked, so that an
// append can later look only at what other nodes added since.
PhoneCheck list_has_phone(const char* key, char* reader, std::string& error,
                          const char* path = kListFile, long long* checked_size = nullptr);

// The "Added" stamp of a run: "Sat Mar 05 14:03:09 1994" and a newline.
std::string stamp_text(const std::tm& t);

enum class AppendResult { added, duplicate, failed };

// Appends one record: the name filled with spaces to 26 columns, then
// "%s-%s-%s   Added %s" with the stamp, written with CR LF. The file is
// created when missing; trailing Ctrl-Z bytes are dropped first and a last
// line without a line end is ended, so the new record is always a line of
// its own. The record leaves in one write under an exclusive lock; a failed
// write is cut back so the file is as it was. On success advances `count`.
//
// With a `key`, the phone key is checked again under the lock in what was
// added after the caller's own check (`checked_size` from list_has_phone),
// so two nodes cannot add one number at the same moment: the later one gets
// `duplicate` and writes nothing.
AppendResult list_append_entry(const char* name, const char* area_code, const char* prefix,
                               const char* last_four, const std::string& stamp, PageCount& count,
                               std::string& error, const char* path = kListFile,
                               const char* key = nullptr, long long checked_size = 0);

}  // namespace vq::list
