// The list file BBS.TXT, read line by line the way a DOS text-mode stream
// does, and its pages. The store (list/store.hpp) hands out these readers,
// answers the phone-key test and appends records.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "list/error.hpp"

namespace vq::list {

namespace scan {
struct Kernels;
}

inline constexpr const char* kListFile = "BBS.TXT";
// A piece of a line holds at most this many characters, its LF included.
inline constexpr std::size_t kPieceChars = 79;
// A read takes one piece into this many bytes.
inline constexpr std::size_t kLineBuffer = kPieceChars + 1;
inline constexpr long long kPageLines = 20;

// A piece as the door shows it and searches it: its `n` characters up to a
// NUL byte the line may hold (what follows a NUL has never been shown).
inline std::string_view piece_text(std::span<const char, kLineBuffer> line, std::size_t n) {
  const std::string_view piece(line.data(), n);
  return piece.substr(0, piece.find('\0'));
}

// The page total shown in the view header and the lines on the last page.
struct PageCount {
  long long pagers = 1;
  long long entry_count = 0;
};

// How a list operation lets the session around it go on living: both may
// throw to end the operation (nothing is written then).
struct ListWatch {
  // Before every block of a scan.
  std::function<void()> between_blocks;
  // While another program holds the list's lock: waits up to `ms`, and
  // says whether it may go on waiting (false: give up). Without it the lock
  // is waited for in one plain wait.
  std::function<bool(int ms)> wait;
};

// How many bytes the fast scans take at a time: the widest the processor
// runs, or always sixteen. The results are the same; tests compare them.
enum class ScanWidth { widest, narrow };

// The list read line by line: CR bytes are dropped, a Ctrl-Z ends the
// readable text, and a line longer than 79 characters comes in pieces.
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

  // Reads the next piece into `line`: at most 79 characters, ending with its
  // LF when the line ended within them, then a zero byte. Returns the number
  // of characters, or 0 when the readable text is used up (and then leaves
  // `line` untouched).
  std::size_t next_line(std::span<char, kLineBuffer> line);
  // The number of pieces next_line would still return; reads them all.
  long long count_rest();
  // Skips whole lines none of whose pieces holds `term`, stopping at the
  // start of the first line that may (or where the text ends). With `fold`,
  // a-z in the text match A-Z in `term`, which must be upper-case. Does
  // nothing in the middle of a line, for an empty term or a very long one.
  void skip_lines_without(std::string_view term, bool fold);
  // Whether the end of the readable text has been reached.
  bool at_end() const { return at_end_; }
  // The size of what is read now: the file on disk (0 when it cannot be
  // told), or the bytes given.
  long long file_size() const;
  // The file's device and inode; false when they cannot be told.
  bool file_id(unsigned long long& dev, unsigned long long& ino) const;
  // errno of a read that failed (the text then counts as ended); 0 while
  // none has.
  int error() const { return error_; }
  // Where the Ctrl-Z that ended the readable text lies; -1 when the text has
  // not ended at one (yet).
  long long text_end() const { return text_end_; }
  // Called before every block is read, so that a long scan can be given up:
  // it may throw, and whatever it throws leaves the scan.
  void set_watch(std::function<void()> between_blocks) { watch_ = std::move(between_blocks); }

  // Bytes read at a time.
  static constexpr std::size_t kBlock = 128 * 1024;

 private:
  friend std::unique_ptr<ListStream> list_open_read(const char*, Error*, ScanWidth);
  friend std::unique_ptr<ListStream> list_read_fd(int, long long, ScanWidth);
  friend std::unique_ptr<ListStream> list_read_bytes(std::string, ScanWidth);
  ListStream(int fd, bool owned, long long offset, ScanWidth width);
  int next_byte();
  bool read_more();
  const char* whole_lines_end();

  // The fast scans read up to this many bytes past the data they look at.
  static constexpr std::size_t kPad = 64;

  int fd_;  // -1: the text is `bytes_`
  bool owned_;
  long long offset_;  // the file offset just after the block's data
  const scan::Kernels* scans_;
  std::string bytes_;
  long long text_end_ = -1;
  std::function<void()> watch_;
  bool at_end_ = false;
  bool eof_ = false;        // the file has nothing more to read
  bool line_start_ = true;  // the next byte starts a line
  int error_ = 0;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  char block_[kBlock + kPad] = {};
};

// Opens the list file for reading; nothing when it cannot be opened or is
// not a regular file (`error` then says why, and errno and error->err tell a
// missing file). A FIFO or a device is never opened in a way that could
// wait.
std::unique_ptr<ListStream> list_open_read(const char* path = kListFile, Error* error = nullptr,
                                           ScanWidth width = ScanWidth::widest);

// Reads the open descriptor `fd` from `offset` on, leaving it open.
std::unique_ptr<ListStream> list_read_fd(int fd, long long offset,
                                         ScanWidth width = ScanWidth::widest);

// Reads `bytes` as if they were the list file (a store without a file).
std::unique_ptr<ListStream> list_read_bytes(std::string bytes, ScanWidth width = ScanWidth::widest);

// The bytes a scan of `width` takes at a time on this processor.
std::size_t scan_bytes(ScanWidth width);

// Counts the lines of `list` into pages of 20. A last line without a line
// end is a line like any other.
PageCount list_count_pages(ListStream& list);

// Adds one line to the count, the way the start-up count does.
void count_one_more(PageCount& count);

}  // namespace vq::list
