// The list file. Reads go through a large block buffer: the text-mode rules
// (CR dropped, Ctrl-Z ends the text, 79-character pieces) are applied byte
// by byte from memory, never with a system call per line, and counting and
// searching skip whole lines in the block without copying them.
#include "list/list_file.hpp"

#include "list/scan.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vq::list {

namespace {

constexpr char kCtrlZ = 26;

std::string reason(const char* path) { return std::string(path) + ": " + std::strerror(errno); }

}  // namespace

ListStream::~ListStream() { ::close(fd_); }

long long ListStream::file_size() const {
  struct stat st {};
  return ::fstat(fd_, &st) == 0 ? st.st_size : 0;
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
  for (;;) {
    const ssize_t n = ::read(fd_, block_ + len_, kBlock - len_);
    if (n > 0) {
      len_ += static_cast<std::size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error_ = std::strerror(errno);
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
      return -1;
    }
    return static_cast<unsigned char>(c);
  }
}

std::size_t ListStream::next_line(char* line) {
  std::size_t n = 0;
  while (n < kLineBuffer - 1) {
    const int c = next_byte();
    if (c < 0) break;
    line[n++] = static_cast<char>(c);
    if (c == '\n') break;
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
  char piece[kLineBuffer];
  while (!at_end_) {
    if (const char* to = line_start_ ? whole_lines_end() : nullptr) {
      const char* stop = scan::count_pieces(block_ + pos_, to, n);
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
    const char* stop = scan::find_stop(from, to, term, fold);
    if (stop != to) {
      const void* lf = ::memrchr(from, '\n', static_cast<std::size_t>(stop - from));
      pos_ = static_cast<std::size_t>((lf ? static_cast<const char*>(lf) + 1 : from) - block_);
      return;
    }
    pos_ = static_cast<std::size_t>(to - block_);
  }
}

std::unique_ptr<ListStream> list_open_read(const char* path, std::string* error) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int saved = errno;
    if (error) *error = reason(path);
    errno = saved;  // a missing file is told apart by its errno
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    if (error) *error = std::string(path) + ": " + std::strerror(EISDIR);
    errno = EISDIR;
    return nullptr;
  }
  return std::unique_ptr<ListStream>(new ListStream(fd));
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

std::unique_ptr<ListStream> list_open_read_at(int fd, long long offset) {
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return nullptr;
  return std::unique_ptr<ListStream>(new ListStream(fd));
}

namespace {

PhoneCheck find_key(ListStream& list, const char* key, char* reader, std::string& error,
                    const char* path) {
  for (;;) {
    list.skip_lines_without(key, false);
    if (list.next_line(reader) == 0) break;
    if (std::strstr(reader, key) != nullptr) return PhoneCheck::found;
  }
  if (!list.error().empty()) {
    error = std::string(path) + ": " + list.error();
    return PhoneCheck::failed;
  }
  return PhoneCheck::not_found;
}

}  // namespace

PhoneCheck list_has_phone(const char* key, char* reader, std::string& error, const char* path,
                          long long* checked_size) {
  if (checked_size) *checked_size = 0;
  std::string why;
  auto list = list_open_read(path, &why);
  if (!list) {
    if (errno == ENOENT) return PhoneCheck::not_found;  // the next append creates it
    error = why;
    return PhoneCheck::failed;
  }
  if (checked_size) {
    *checked_size = list->file_size();
  }
  return find_key(*list, key, reader, error, path);
}

std::string stamp_text(const std::tm& t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %4d\n",
                kDays[(t.tm_wday % 7 + 7) % 7], kMonths[(t.tm_mon % 12 + 12) % 12], t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900);
  return text;
}

namespace {

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n == 0) errno = ENOSPC;
      return false;
    }
  }
  return true;
}

// Text mode on write: every line end goes out as CR LF.
std::string dos_text(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

namespace {

// Where a hidden, uncommitted append starts, or `size` when there is none.
// Such a tail is a Ctrl-Z and then what was written of one record: no Ctrl-Z
// and no line end in it but perhaps the record's own (the line end of a lead
// CR LF first, and the record's last). Whatever follows a Ctrl-Z is unread
// text, so no reader has ever shown it.
off_t hidden_torn_append(int fd, off_t size) {
  char block[512];
  const off_t from = size > static_cast<off_t>(sizeof block) ? size - static_cast<off_t>(sizeof block) : 0;
  const auto want = static_cast<std::size_t>(size - from);
  if (want == 0 || ::pread(fd, block, want, from) != static_cast<ssize_t>(want)) return size;
  std::size_t z = want;
  while (z > 0 && block[z - 1] != kCtrlZ) --z;
  if (z == 0 || z == want) return size;  // no Ctrl-Z, or a trailing one
  std::size_t i = z;
  if (block[i] == '\n') ++i;  // the LF of a lead CR LF
  const void* lf = std::memchr(block + i, '\n', want - i);
  if (lf != nullptr && lf != block + want - 1) return size;  // whole lines: not an append
  return from + static_cast<off_t>(z);  // up to and with the Ctrl-Z
}

}  // namespace

AppendResult list_append_entry(const char* name, const char* area_code, const char* prefix,
                               const char* last_four, const std::string& stamp, PageCount& count,
                               std::string& error, const char* path, const char* key,
                               long long checked_size) {
  std::string record = name;
  if (record.size() < 26) record.append(26 - record.size(), ' ');
  char tail[256];
  std::snprintf(tail, sizeof tail, "%s-%s-%s   Added %s", area_code, prefix, last_four,
                stamp.c_str());
  record = dos_text(record + tail);

  const int fd = ::open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = reason(path);
    return AppendResult::failed;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = std::string(path) + ": " + (S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a file");
    ::close(fd);
    return AppendResult::failed;
  }
  // Another node appending at the same moment waits here for a few
  // milliseconds; the lock goes with the descriptor.
  ::flock(fd, LOCK_EX);
  ::fstat(fd, &st);
  const off_t old_size = st.st_size;

  // Another node may have added the same number since the caller's check:
  // look again, under the lock, at what was added since then (and a little
  // before, in case a dropped Ctrl-Z or a line end moved the boundary).
  if (key != nullptr) {
    const long long from = checked_size > old_size ? 0 : std::max(0LL, checked_size - 512);
    const int read_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (read_fd >= 0) {
      auto added = list_open_read_at(read_fd, from);
      if (!added) ::close(read_fd);
      char reader[kLineBuffer];
      std::string why;
      if (added && find_key(*added, key, reader, why, path) == PhoneCheck::found) {
        ::flock(fd, LOCK_UN);
        ::close(fd);
        return AppendResult::duplicate;
      }
    }
  }

  // Look at the end of the file: trailing Ctrl-Z bytes would hide the new
  // record from every reader, and an unended last line would swallow it. An
  // append that was killed before its commit left a hidden tail: drop it.
  const off_t end = hidden_torn_append(fd, old_size);
  off_t kept = end;
  const char* lead = "";  // what ends an unended last line
  {
    char block[512];
    off_t pos = end;
    while (pos > 0) {
      const off_t from =
          pos > static_cast<off_t>(sizeof block) ? pos - static_cast<off_t>(sizeof block) : 0;
      const auto want = static_cast<std::size_t>(pos - from);
      if (::pread(fd, block, want, from) != static_cast<ssize_t>(want)) {
        kept = old_size;  // cannot look: append after whatever is there
        lead = "";
        break;
      }
      std::size_t i = want;
      while (i > 0 && block[i - 1] == kCtrlZ) --i;
      kept = from + static_cast<off_t>(i);
      if (i > 0) {
        if (block[i - 1] == '\r')
          lead = "\n";
        else if (block[i - 1] != '\n')
          lead = "\r\n";
        break;
      }
      pos = from;  // a whole block of Ctrl-Z: keep looking further back
    }
  }
  // The record goes in with its first byte as a Ctrl-Z, which hides it from
  // every reader; one byte written over that Ctrl-Z then shows it whole. A
  // write cut short (a full disk, or a kill between two pages of the page
  // cache) thus never shows a partial line, and the next append drops it.
  std::string payload = std::string(lead) + record;
  const char first = payload[0];
  payload[0] = kCtrlZ;
  bool ok = true;
  if (kept != old_size && ::ftruncate(fd, kept) != 0) ok = false;
  if (ok) ok = write_all(fd, payload);
  if (ok) {
    // On Linux a positioned write on an O_APPEND descriptor still appends.
    const int flags = ::fcntl(fd, F_GETFL);
    ok = flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_APPEND) == 0 &&
         ::pwrite(fd, &first, 1, kept) == 1;
  }
  if (!ok) {
    error = reason(path);
    // Put the file back as it was: cut what was written, and give back the
    // Ctrl-Z bytes that were dropped (a hidden torn tail comes back as Ctrl-Z).
    if (::ftruncate(fd, kept) == 0 && kept < old_size) {
      const std::string marks(static_cast<std::size_t>(old_size - kept), kCtrlZ);
      if (::pwrite(fd, marks.data(), marks.size(), kept) != static_cast<ssize_t>(marks.size()))
        (void)::ftruncate(fd, kept);  // a partial run of Ctrl-Z would be harmless too
    }
  }
  ::flock(fd, LOCK_UN);
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = reason(path);
  }
  if (ok) count_one_more(count);
  return ok ? AppendResult::added : AppendResult::failed;
}

}  // namespace vq::list
