// The list file BBS.TXT: reading it line by line the way a DOS text-mode
// stream does, counting its pages, the phone-key test and appending one
// record. Every operation opens the file, does its work and closes it.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vq::list {

inline constexpr const char* kListFile = "BBS.TXT";
// Beside the list: the note of an append in progress (see list_append_entry).
inline constexpr const char* kPendingSuffix = ".pending";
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
  // The file's device and inode; false when they cannot be told.
  bool file_id(unsigned long long& dev, unsigned long long& ino) const;
  // Non-empty when a read failed (the text then counts as ended).
  const std::string& error() const { return error_; }
  // Where in the file the Ctrl-Z that ended the readable text lies; -1 when
  // the text has not ended at one (yet).
  long long text_end() const { return text_end_; }
  // Called before every block is read, so that a long scan can be given up:
  // it may throw, and whatever it throws leaves the scan.
  void set_watch(std::function<void()> between_blocks) { watch_ = std::move(between_blocks); }

  // Bytes read from the file at a time.
  static constexpr std::size_t kBlock = 128 * 1024;

 private:
  friend std::unique_ptr<ListStream> list_open_read(const char*, std::string*);
  friend std::unique_ptr<ListStream> list_read_fd(int, long long);
  ListStream(int fd, bool owned, long long offset) : fd_(fd), owned_(owned), offset_(offset) {}
  int next_byte();
  bool read_more();
  const char* whole_lines_end();

  // The fast scans read up to this many bytes past the data they look at.
  static constexpr std::size_t kPad = 64;

  int fd_;
  bool owned_;
  long long offset_;          // the file offset just after the block's data
  long long text_end_ = -1;
  std::function<void()> watch_;
  bool at_end_ = false;
  bool eof_ = false;         // the file has nothing more to read
  bool line_start_ = true;   // the next byte starts a line
  std::string error_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  char block_[kBlock + kPad] = {};
};

// Opens the list file for reading; nothing when it cannot be opened or is
// not a regular file (`error` then says why, as "BBS.TXT: reason"). A FIFO
// or a device is never opened in a way that could wait.
std::unique_ptr<ListStream> list_open_read(const char* path = kListFile,
                                           std::string* error = nullptr);

// Reads the open descriptor `fd` from `offset` on, leaving it open.
std::unique_ptr<ListStream> list_read_fd(int fd, long long offset);

// Counts the lines of `list` into pages of 20. A last line without a line
// end is a line like any other.
PageCount list_count_pages(ListStream& list);

// Adds one line to the count, the way the start-up count does.
void count_one_more(PageCount& count);

enum class PhoneCheck { found, not_found, failed };

// What the duplicate check saw of the file, for the append that follows:
// under its lock the append then reads again only what may have changed.
struct CheckMark {
  bool valid = false;
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  long long size = 0;
  long long text_end = -1;  // where a Ctrl-Z ended the readable text; -1 none
};

// How a list operation lets the session around it go on living: both may
// throw to end the operation (nothing is written then).
struct ListWatch {
  // Before every block of a scan.
  std::function<void()> between_blocks;
  // While another program holds the list's lock: waits up to `ms`, and
  // says whether it may go on waiting (false: give up).
  std::function<bool(int ms)> wait;
};

// Whether any line of the list file holds `key` as a substring (plain byte
// comparison over the whole line). `reader` is the 80-byte line buffer. A
// missing file holds no key. On failure `error` says why. `mark`, when
// given, receives what the append needs to know of the checked file.
PhoneCheck list_has_phone(const char* key, char* reader, std::string& error,
                          const char* path = kListFile, CheckMark* mark = nullptr,
                          const ListWatch* watch = nullptr);

// The "Added" stamp of a run: "Sat Mar 05 14:03:09 1994" and a newline.
std::string stamp_text(const std::tm& t);

enum class AppendResult { added, duplicate, failed };

// Appends one record: the name filled with spaces to 26 columns, then
// "%s-%s-%s   Added %s" with the stamp, written with CR LF. The file is
// created when missing; trailing Ctrl-Z bytes are dropped and a last line
// without a line end is ended, so the new record is a line of its own. On
// success advances `count`.
//
// The record is written under flock(LOCK_EX) on the list itself, taken again
// when the file was replaced while waiting. It goes in hidden behind a
// Ctrl-Z over its first byte, then shows with a one-byte write; the append
// is noted in a file beside the list (path + kPendingSuffix) first, so that
// what a killed append leaves can be told from anything else and dropped.
// No other byte is ever changed: an append that fails leaves the file as it
// was, and one that would land after a Ctrl-Z ending the readable text, where
// nobody could see it, is refused.
//
// With a `key`, the phone key is checked again under the lock in what may
// have been added since the caller's own check (`mark`), so two nodes cannot
// add one number at the same moment: the later one gets `duplicate`.
AppendResult list_append_entry(const char* name, const char* area_code, const char* prefix,
                               const char* last_four, const std::string& stamp, PageCount& count,
                               std::string& error, const char* path = kListFile,
                               const char* key = nullptr, const CheckMark* mark = nullptr,
                               const ListWatch* watch = nullptr);

}  // namespace vq::list
