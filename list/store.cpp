// BBS.TXT as a store: the duplicate check, the lock, and appending one
// record so that neither a failure nor a kill at any moment leaves a partial
// line where a reader could see it.
#include "list/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "file_kind.hpp"

namespace vq::list {

namespace {

constexpr char kCtrlZ = 26;

std::string reason(const char* path) { return std::string(path) + ": " + std::strerror(errno); }

std::string with_reason(const char* path, const std::string& what) {
  return std::string(path) + ": " + what;
}

PhoneCheck find_key(ListStream& list, const std::string& key, std::string& error,
                    const char* path) {
  char reader[kLineBuffer];
  for (;;) {
    list.skip_lines_without(key, false);
    if (list.next_line(reader) == 0) break;
    if (std::strstr(reader, key.c_str()) != nullptr) return PhoneCheck::found;
  }
  if (!list.error().empty()) {
    error = with_reason(path, list.error());
    return PhoneCheck::failed;
  }
  return PhoneCheck::not_found;
}

// Writes all of `bytes` at `at`; false with errno set when it could not.
bool pwrite_all(int fd, const char* bytes, std::size_t size, off_t at) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, bytes + done, size - done, at + static_cast<off_t>(done));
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

// Reads all of `size` bytes at `at`; false with errno set when it could not.
bool pread_all(int fd, char* into, std::size_t size, off_t at) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, into + done, size - done, at + static_cast<off_t>(done));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n == 0) errno = EIO;  // the file is shorter than it was a moment ago
      return false;
    }
  }
  return true;
}

// The descriptor of an open file, closed when it goes.
struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }
  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
};

// Cuts a file back to `size` where nothing could be done if that failed:
// on the way out of a failure already reported, or to drop Ctrl-Z bytes
// that hide nothing.
void truncate_back(int fd, off_t size) {
  if (::ftruncate(fd, size) != 0) return;
}

// Where a run of Ctrl-Z bytes that ends at `end` begins; -1 when the file
// cannot be read.
off_t start_of_ctrl_z_run(int fd, off_t end) {
  char block[512];
  off_t pos = end;
  while (pos > 0) {
    const off_t from =
        pos > static_cast<off_t>(sizeof block) ? pos - static_cast<off_t>(sizeof block) : 0;
    const auto want = static_cast<std::size_t>(pos - from);
    if (!pread_all(fd, block, want, from)) return -1;
    std::size_t i = want;
    while (i > 0 && block[i - 1] == kCtrlZ) --i;
    if (i > 0) return from + static_cast<off_t>(i);
    pos = from;
  }
  return 0;
}

// The note of an append in progress, kept beside the list. Each append adds
// an entry before it touches the list and removes the note once its record
// shows; only the last whole entry counts. An entry:
//   "velloquard-append DEV INO OFFSET LENGTH\n", the record's LENGTH bytes
//   as they are meant to land (line end before it included), "\n".
struct PendingAppend {
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  long long offset = 0;
  std::string bytes;
};

constexpr std::size_t kMaxNote = 1 << 20;
constexpr std::size_t kMaxPending = 64 * 1024;

std::string note_entry(const PendingAppend& p) {
  char head[128];
  std::snprintf(head, sizeof head, "velloquard-append %llu %llu %lld %zu\n", p.dev, p.ino, p.offset,
                p.bytes.size());
  return head + p.bytes + "\n";
}

// The last whole entry of the note at `note_path`; nothing when there is no
// note or it holds none.
std::optional<PendingAppend> last_pending(const std::string& note_path) {
  const int fd = ::open(note_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  OwnedFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<std::size_t>(st.st_size) > kMaxNote)
    return std::nullopt;
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  if (!pread_all(fd, text.data(), text.size(), 0)) return std::nullopt;
  std::optional<PendingAppend> last;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t eol = text.find('\n', at);
    if (eol == std::string::npos) break;
    const std::string head = text.substr(at, eol - at);
    PendingAppend p;
    std::size_t length = 0;
    int used = 0;
    if (std::sscanf(head.c_str(), "velloquard-append %llu %llu %lld %zu%n", &p.dev, &p.ino,
                    &p.offset, &length, &used) != 4 ||
        static_cast<std::size_t>(used) != head.size() || p.offset < 0 || length == 0 ||
        length > kMaxPending || eol + 1 + length + 1 > text.size() ||
        text[eol + 1 + length] != '\n')
      break;  // a torn entry: the append it began never touched the list
    p.bytes = text.substr(eol + 1, length);
    last = std::move(p);
    at = eol + 1 + length + 1;
  }
  return last;
}

// Opens the list for the append and takes its lock: the lock of the file
// that has the list's name once the lock is held (a tool may put a new list
// in place while holding the old one's lock). Empty `error` and fd >= 0 on
// success; `created` tells whether this call made the file.
int open_locked(const char* path, const ListWatch& watch, bool& created, std::string& error) {
  constexpr int kMaxReplaced = 100;
  for (int round = 0; round < kMaxReplaced; ++round) {
    struct stat st {};
    if (::stat(path, &st) == 0 && not_a_file(st.st_mode) != nullptr) {
      error = with_reason(path, not_a_file(st.st_mode));
      return -1;
    }
    created = false;
    int fd = ::open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, 0644);
      if (fd < 0 && errno == EEXIST) continue;  // another node made it just now
      created = fd >= 0;
    }
    if (fd < 0) {
      error = reason(path);
      return -1;
    }
    OwnedFd owned(fd);
    if (::fstat(fd, &st) != 0 || not_a_file(st.st_mode) != nullptr) {
      error = with_reason(path, "not a regular file");
      return -1;
    }
    // Short tries while the session goes on around us, or one plain wait.
    int pause_ms = 1;
    long long waited = 0;
    for (;;) {
      const bool nonblocking = static_cast<bool>(watch.wait);
      if (::flock(fd, nonblocking ? LOCK_EX | LOCK_NB : LOCK_EX) == 0) break;
      if (errno == EINTR) continue;
      if (!nonblocking || errno != EWOULDBLOCK) {
        error = reason(path);
        return -1;
      }
      if (!watch.wait(pause_ms)) {
        error =
            with_reason(path, "another program held its lock for " +
                                  std::to_string((waited + 999) / 1000) + " s; nothing was added");
        return -1;
      }
      waited += pause_ms;
      pause_ms = std::min(pause_ms * 2, 50);
    }
    // Still the file of that name? Otherwise lock the one that is.
    struct stat now {};
    if (::fstat(fd, &st) != 0) {
      error = reason(path);
      return -1;
    }
    if (::stat(path, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) continue;
    owned.fd = -1;
    return fd;
  }
  error = with_reason(path, "replaced again and again while waiting for its lock");
  return -1;
}

// Puts `lines` at the end of the list open on `fd` (its lock held), after
// the readable text, the way append puts in one record: trailing Ctrl-Z and
// what a killed append left go, an unended last line is ended, the bytes go
// in hidden behind a Ctrl-Z and show with one more write, and the note
// beside the list accounts for them meanwhile. `text_end` is where a Ctrl-Z
// ends the readable text (-1: none). On failure the file is as it was.
bool put_at_end(const std::string& path_, int fd, long long text_end, std::string_view record,
                std::string& error);

}  // namespace

bool find_killed_append(const std::string& path, int fd, KilledAppend& found, std::string& error) {
  found = KilledAppend();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = reason(path.c_str());
    return false;
  }
  const off_t run_start = start_of_ctrl_z_run(fd, st.st_size);
  if (run_start < 0) {
    error = reason(path.c_str());
    return false;
  }
  const auto pending = last_pending(path + kPendingSuffix);
  if (!pending || pending->dev != static_cast<unsigned long long>(st.st_dev) ||
      pending->ino != static_cast<unsigned long long>(st.st_ino) || pending->offset >= run_start ||
      run_start - pending->offset > static_cast<off_t>(pending->bytes.size()))
    return true;
  std::string have(static_cast<std::size_t>(run_start - pending->offset), '\0');
  if (!pread_all(fd, have.data(), have.size(), pending->offset)) {
    error = reason(path.c_str());
    return false;
  }
  if (have[0] == kCtrlZ &&
      have.compare(1, std::string::npos, pending->bytes, 1, have.size() - 1) == 0) {
    found.at = pending->offset;
    found.bytes = std::move(have);
  }
  return true;
}

std::optional<ListLock> ListLock::take(const std::string& path, const ListWatch& watch,
                                       std::string& error) {
  bool created = false;
  const int fd = open_locked(path.c_str(), watch, created, error);
  if (fd < 0) return std::nullopt;
  return ListLock(fd, created);
}

ListLock::ListLock(ListLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), created_(other.created_) {}

ListLock& ListLock::operator=(ListLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    created_ = other.created_;
  }
  return *this;
}

ListLock::~ListLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool ListLock::release() {
  if (fd_ < 0) return true;
  ::flock(fd_, LOCK_UN);
  return ::close(std::exchange(fd_, -1)) == 0;
}

FileListStore::FileListStore(std::string path, ListWatch watch, ScanWidth width)
    : path_(std::move(path)), watch_(std::move(watch)), width_(width) {}

std::unique_ptr<ListStream> FileListStore::read(std::string& error) {
  auto list = list_open_read(path_.c_str(), &error, width_);
  if (list && watch_.between_blocks) list->set_watch(watch_.between_blocks);
  return list;
}

PhoneCheck FileListStore::has_phone(std::string_view key, std::string& error) {
  mark_.reset();
  std::string why;
  auto list = read(why);
  if (!list) {
    if (errno == ENOENT) return PhoneCheck::not_found;  // the next append creates it
    error = why;
    return PhoneCheck::failed;
  }
  Mark seen;
  seen.key = key;
  const bool known = list->file_id(seen.dev, seen.ino);
  seen.size = list->file_size();
  const PhoneCheck check = find_key(*list, seen.key, error, path_.c_str());
  seen.text_end = list->text_end();
  if (known && check == PhoneCheck::not_found) mark_ = std::move(seen);
  return check;
}

AppendResult FileListStore::append(const Record& wanted, std::string& error) {
  const char* path = path_.c_str();
  const std::string key = wanted.key();
  const std::string record = wanted.line();
  // What the check of this number saw, when there was one.
  const Mark* mark = mark_ && mark_->key == key ? &*mark_ : nullptr;

  std::optional<ListLock> lock = ListLock::take(path_, watch_, error);
  if (!lock) return AppendResult::failed;
  const int fd = lock->fd();
  const bool created = lock->created();
  // Nothing is written before every look below has succeeded; a file this
  // call created and could not use goes again.
  auto refuse = [&](std::string why, AppendResult result = AppendResult::failed) {
    if (created) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && st.st_size == 0) ::unlink(path);
    }
    if (result == AppendResult::failed) error = std::move(why);
    return result;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(reason(path));
  const off_t old_size = st.st_size;

  // Look again, under the lock, at what may have changed since the caller's
  // check: what other nodes added after it, from a little before (a dropped
  // Ctrl-Z or an added line end moves the boundary) and from before the
  // Ctrl-Z it stopped at. Another file than the checked one is read whole.
  // The same pass finds where the readable text ends now.
  long long from = 0;
  if (mark && mark->dev == static_cast<unsigned long long>(st.st_dev) &&
      mark->ino == static_cast<unsigned long long>(st.st_ino) && mark->size <= old_size) {
    const long long seen = mark->text_end >= 0 ? std::min(mark->text_end, mark->size) : mark->size;
    from = std::max(0LL, seen - 512);
  }
  long long text_end = -1;
  {
    auto added = list_read_fd(fd, from, width_);
    if (!added) return refuse(reason(path));
    if (watch_.between_blocks) added->set_watch(watch_.between_blocks);
    std::string why;
    const PhoneCheck again = find_key(*added, key, why, path);
    if (again == PhoneCheck::found) return refuse({}, AppendResult::duplicate);
    if (again == PhoneCheck::failed) return refuse(why);
    text_end = added->text_end();
  }

  if (!put_at_end(path_, fd, text_end, record, error)) return refuse(error);
  if (on_added_) on_added_(wanted);
  if (!lock->release()) {
    error = reason(path);
    return AppendResult::failed;
  }
  return AppendResult::added;
}

namespace {

// Puts `lines` at the end of the list open on `fd` (its lock held), after
// the readable text, the way append puts in one record: trailing Ctrl-Z and
// what a killed append left go, an unended last line is ended, the bytes go
// in hidden behind a Ctrl-Z and show with one more write, and the note
// beside the list accounts for them meanwhile. `text_end` is where a Ctrl-Z
// ends the readable text (-1: none). On failure the file is as it was.
bool put_at_end(const std::string& path_, int fd, long long text_end, std::string_view record,
                std::string& error) {
  const char* path = path_.c_str();
  const std::string note_path = path_ + kPendingSuffix;
  auto refuse = [&](std::string why) {
    error = std::move(why);
    return false;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(reason(path));
  const off_t old_size = st.st_size;

  // The end of the file: a run of Ctrl-Z there is dropped, and so is what a
  // killed append of a door left, when the note proves it.
  const off_t run_start = start_of_ctrl_z_run(fd, old_size);
  if (run_start < 0) return refuse(reason(path));
  off_t kept = run_start;
  KilledAppend killed;
  if (!find_killed_append(path_, fd, killed, error)) return refuse(error);
  const off_t torn_at = killed.at;
  const std::string torn = std::move(killed.bytes);  // the killed append's bytes, as they stand
  if (torn_at >= 0) {
    kept = start_of_ctrl_z_run(fd, torn_at);
    if (kept < 0) return refuse(reason(path));
  }
  // A record after a Ctrl-Z that ends the readable text could never be
  // seen: the text after it is someone's, not ours to drop.
  if (text_end >= 0 && text_end < kept) {
    return refuse(with_reason(path, "Ctrl-Z at byte " + std::to_string(text_end) + " hides the " +
                                        std::to_string(kept - text_end - 1) +
                                        " bytes after it; nothing was added"));
  }
  const char* lead = "";  // what ends an unended last line
  if (kept > 0) {
    char last = 0;
    if (!pread_all(fd, &last, 1, kept - 1)) return refuse(reason(path));
    if (last == '\r')
      lead = "\n";
    else if (last != '\n')
      lead = "\r\n";
  }
  PendingAppend pending{static_cast<unsigned long long>(st.st_dev),
                        static_cast<unsigned long long>(st.st_ino), kept,
                        std::string(lead) + std::string(record)};

  // From here on the file changes, always so that the last note entry
  // accounts for every byte after `kept` that is not a Ctrl-Z.
  //
  // 1. A killed append's bytes become Ctrl-Z, the last first, one at a
  //    time: if this is cut short, the old entry still proves what is left.
  auto give_torn_back = [&] {
    for (std::size_t i = 0; i < torn.size(); ++i)
      if (!pwrite_all(fd, &torn[i], 1, torn_at + static_cast<off_t>(i))) return;
  };
  for (std::size_t i = torn.size(); i-- > 0;) {
    if (!pwrite_all(fd, &kCtrlZ, 1, torn_at + static_cast<off_t>(i))) {
      error = reason(path);
      give_torn_back();
      return refuse(error);
    }
  }
  // 2. The note gets this append's entry.
  const int note =
      ::open(note_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0644);
  OwnedFd note_owned(note);
  struct stat note_st {};
  if (note < 0 || ::fstat(note, &note_st) != 0 || !S_ISREG(note_st.st_mode)) {
    error =
        note < 0 ? reason(note_path.c_str()) : with_reason(note_path.c_str(), "not a regular file");
    give_torn_back();
    return refuse(error);
  }
  const std::string entry = note_entry(pending);
  auto drop_entry = [&] {
    if (note_st.st_size == 0)
      ::unlink(note_path.c_str());
    else
      truncate_back(note, note_st.st_size);
  };
  if (!pwrite_all(note, entry.data(), entry.size(), note_st.st_size)) {
    error = reason(note_path.c_str());
    drop_entry();
    give_torn_back();
    return refuse(error);
  }
  // 3. The record goes in with its first byte as a Ctrl-Z, which hides it
  //    from every reader; 4. one byte written over that Ctrl-Z then shows it
  //    whole. A write cut short (a full disk, or a kill between two pages of
  //    the page cache) thus never shows a partial line.
  std::string hidden = pending.bytes;
  hidden[0] = kCtrlZ;
  bool ok = pwrite_all(fd, hidden.data(), hidden.size(), kept) &&
            pwrite_all(fd, pending.bytes.data(), 1, kept);
  if (!ok) {
    error = reason(path);
    // Back byte for byte: Ctrl-Z over what was overwritten (only Ctrl-Z was
    // there once the killed append's bytes were covered), the old size, the
    // old note, and the killed append's bytes where they were.
    const off_t covered = std::min<off_t>(old_size, kept + static_cast<off_t>(hidden.size()));
    if (covered > kept) {
      const std::string marks(static_cast<std::size_t>(covered - kept), kCtrlZ);
      (void)pwrite_all(fd, marks.data(), marks.size(), kept);
    }
    truncate_back(fd, old_size);
    drop_entry();
    give_torn_back();
    return refuse(error);
  }
  // 5. Ctrl-Z left over past the record go, and so does the note.
  const off_t new_size = kept + static_cast<off_t>(hidden.size());
  if (old_size > new_size) truncate_back(fd, new_size);
  ::unlink(note_path.c_str());
  return true;
}

}  // namespace

bool append_lines(const std::string& path, const ListLock& lock, long long text_end,
                  std::string_view lines, std::string& error) {
  if (lines.empty()) return true;
  if (lines.size() > kMaxAppendBytes) {
    error = with_reason(path.c_str(), "too much to append at once");
    return false;
  }
  return put_at_end(path, lock.fd(), text_end, lines, error);
}

}  // namespace vq::list
