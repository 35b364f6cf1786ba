// The list file's reader. Reads go through a large block buffer: the
// text-mode rules (CR dropped, Ctrl-Z ends the text, 79-character pieces) are
// applied byte by byte from memory, never with a system call per line, and
// counting and searching skip whole lines in the block without copying them.
#include "list/list_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/error_text.hpp"
#include "file_kind.hpp"
#include "list/common.hpp"
#include "piece_rule.hpp"
#include "scan.hpp"

namespace vq::list {

namespace {

const scan::Kernels& scans_of(ScanWidth width) {
  return width == ScanWidth::narrow ? scan::kNarrow : scan::widest();
}

}  // namespace

std::size_t scan_bytes(ScanWidth width) { return scans_of(width).width; }

ListStream::ListStream(int fd, bool owned, long long offset, ScanWidth width)
    : fd_(fd), owned_(owned), offset_(offset), scans_(&scans_of(width)) {}

ListStream::~ListStream() {
  if (owned_) ::close(fd_);
}

long long ListStream::file_size() const {
  if (fd_ < 0) return static_cast<long long>(bytes_.size());
  struct stat st {};
  return ::fstat(fd_, &st) == 0 ? st.st_size : 0;
}

bool ListStream::file_id(unsigned long long& dev, unsigned long long& ino) const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
  dev = st.st_dev;
  ino = st.st_ino;
  return true;
}

// Moves what is left to the front of the block and reads more after it.
// False when nothing more came: the end of the file, a read error, or a
// block that is one unfinished line from end to end.
bool ListStream::read_more() {
  static_assert(scan::kScanOverread <= kPad, "the block's padding covers what the scans over-read");
  if (eof_) return false;
  if (pos_ > 0) {
    std::memmove(block_, block_ + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
  }
  if (len_ == kBlock) return false;
  if (watch_) watch_();
  if (fd_ < 0) {
    const std::size_t n =
        std::min(kBlock - len_, bytes_.size() - static_cast<std::size_t>(offset_));
    std::memcpy(block_ + len_, bytes_.data() + offset_, n);
    len_ += n;
    offset_ += static_cast<long long>(n);
    eof_ = n == 0;
    return n > 0;
  }
  for (;;) {
    const ssize_t n = ::read(fd_, block_ + len_, kBlock - len_);
    if (n > 0) {
      len_ += static_cast<std::size_t>(n);
      offset_ += n;
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error_ = errno;
    eof_ = true;
    return false;
  }
}

// The next byte of the readable text, CRs left out; -1 at its end.
int ListStream::next_byte() {
  for (;;) {
    if (at_end_) return -1;
    if (pos_ == len_ && !read_more()) {
      at_end_ = true;
      return -1;
    }
    const char c = block_[pos_++];
    if (c == '\r') continue;
    if (c == kCtrlZ) {
      at_end_ = true;  // DOS end-of-text mark: whatever follows is not read
      text_end_ = offset_ - static_cast<long long>(len_ - (pos_ - 1));
      return -1;
    }
    return static_cast<unsigned char>(c);
  }
}

std::size_t ListStream::next_line(std::span<char, kLineBuffer> line) {
  std::size_t n = 0;
  for (;;) {
    const int c = next_byte();
    if (c < 0) break;
    line[n++] = static_cast<char>(c);
    if (piece::ends_after(static_cast<char>(c), n)) break;
  }
  if (n > 0) {
    line[n] = '\0';
    line_start_ = line[n - 1] == '\n';
  }
  return n;
}

// Just after the last LF in the block, reading on while the block holds no
// whole line: the lines before it are whole. Nothing when the fast paths
// have nothing to work on and the piece reader must go on.
const char* ListStream::whole_lines_end() {
  for (;;) {
    const char* p = block_ + pos_;
    if (const void* lf = ::memrchr(p, '\n', len_ - pos_)) return static_cast<const char*>(lf) + 1;
    if (!read_more()) return nullptr;
  }
}

long long ListStream::count_rest() {
  long long n = 0;
  std::array<char, kLineBuffer> piece;
  while (!at_end_) {
    if (const char* to = line_start_ ? whole_lines_end() : nullptr) {
      const char* stop = scans_->count_pieces(block_ + pos_, to, n);
      pos_ = static_cast<std::size_t>(stop - block_);
      if (stop == to) continue;
    }
    // A Ctrl-Z, a line longer than the block or the unended last line.
    if (next_line(piece) == 0) break;
    ++n;
  }
  return n;
}

void ListStream::skip_lines_without(std::string_view term, bool fold) {
  if (term.empty() || term.size() > scan::kMaxTerm) return;
  while (!at_end_ && line_start_) {
    const char* to = whole_lines_end();
    if (to == nullptr) return;
    const char* from = block_ + pos_;
    const char* stop = scans_->find_stop(from, to, term, fold);
    if (stop != to) {
      const void* lf = ::memrchr(from, '\n', static_cast<std::size_t>(stop - from));
      pos_ = static_cast<std::size_t>((lf ? static_cast<const char*>(lf) + 1 : from) - block_);
      return;
    }
    pos_ = static_cast<std::size_t>(to - block_);
  }
}

std::unique_ptr<ListStream> list_open_read(const char* path, Error* error, ScanWidth width) {
  // errno tells a missing file apart for the caller.
  auto fail = [&](int err, const char* why) -> std::unique_ptr<ListStream> {
    if (error) *error = {path, err, why ? why : ""};
    errno = err;
    return nullptr;
  };
  // A FIFO or a device under the list's name must neither hold the open nor
  // feed the reader for ever: look before opening, open without waiting,
  // and look again at what was opened.
  struct stat st {};
  if (::stat(path, &st) != 0) return fail(errno, nullptr);
  if (const char* why = not_a_file(st.st_mode)) return fail(EINVAL, why);
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(errno, nullptr);
  if (::fstat(fd, &st) != 0 || not_a_file(st.st_mode) != nullptr) {
    ::close(fd);
    return fail(EINVAL, "not a regular file");
  }
  return std::unique_ptr<ListStream>(new ListStream(fd, true, 0, width));
}

void count_one_more(PageCount& count) {
  ++count.entry_count;
  if (count.entry_count == kPageLines + 1) {
    ++count.pagers;
    count.entry_count = 1;
  }
}

PageCount list_count_pages(ListStream& list) {
  // The same as count_one_more once per line, without the loop.
  const long long lines = list.count_rest();
  PageCount count;
  if (lines > 0) {
    count.pagers = (lines - 1) / kPageLines + 1;
    count.entry_count = (lines - 1) % kPageLines + 1;
  }
  return count;
}

std::unique_ptr<ListStream> list_read_fd(int fd, long long offset, ScanWidth width) {
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return nullptr;
  return std::unique_ptr<ListStream>(new ListStream(fd, false, offset, width));
}

std::unique_ptr<ListStream> list_read_bytes(std::string bytes, ScanWidth width) {
  std::unique_ptr<ListStream> list(new ListStream(-1, false, 0, width));
  list->bytes_ = std::move(bytes);
  return list;
}

}  // namespace vq::list
