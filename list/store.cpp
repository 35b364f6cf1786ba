// BBS.TXT as a store: the duplicate check, the lock, and appending one
// record so that neither a failure nor a kill at any moment leaves a partial
// line where a reader could see it.
#include "list/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "file_kind.hpp"
#include "list/beside.hpp"
#include "list/common.hpp"

namespace vq::list {

namespace {

// What errno says about `path` now.
Error failed(const std::string& path) { return {path, errno}; }

// The system's words for `err`, inside a longer reason.
std::string words(int err) { return Error({}, err).reason(); }

PhoneCheck find_key(ListStream& list, const std::string& key, Error& error,
                    const std::string& path) {
  std::array<char, kLineBuffer> piece;
  for (;;) {
    list.skip_lines_without(key, false);
    const std::size_t n = list.next_line(piece);
    if (n == 0) break;
    if (piece_text(piece, n).find(key) != std::string_view::npos) return PhoneCheck::found;
  }
  if (list.error() != 0) {
    error = {path, list.error()};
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

// What stands at the note's name, as the door reads it. Only a regular file
// in the door's own format is a note; anything else is in the way.
struct NoteRead {
  bool present = false;               // something has the note's name
  std::string in_the_way;             // why it is not a note the door can use; empty when it is
  std::string text;                   // the note's bytes (a note that is not in the way)
  std::optional<PendingAppend> last;  // its last whole entry
};

constexpr std::string_view kEntryHead = "velloquard-append ";

NoteRead read_note(const std::string& note_path) {
  NoteRead note;
  // Never through a link: whoever planted it, its target is not the note.
  const int fd = ::open(note_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return note;
    note.present = true;
    note.in_the_way = errno == ELOOP ? "a symbolic link, not a note of the door's"
                                     : "cannot be read (" + words(errno) + ")";
    return note;
  }
  note.present = true;
  Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    note.in_the_way = "cannot be read (" + words(errno) + ")";
    return note;
  }
  if (!S_ISREG(st.st_mode)) {
    note.in_the_way = S_ISDIR(st.st_mode) ? "a folder, not a note of the door's"
                                          : "not a regular file, not a note of the door's";
    return note;
  }
  if (static_cast<std::size_t>(st.st_size) > kMaxNote) {
    note.in_the_way = "too long for a note of the door's";
    return note;
  }
  note.text.resize(static_cast<std::size_t>(st.st_size));
  if (!pread_all(fd, note.text.data(), note.text.size(), 0)) {
    note.in_the_way = "cannot be read (" + words(errno) + ")";
    note.text.clear();
    return note;
  }
  // The door's own starts with an entry's head, or with part of one when the
  // door that wrote it was stopped at once (an empty note is such a one).
  const std::string_view start = std::string_view(note.text).substr(0, kEntryHead.size());
  if (!kEntryHead.starts_with(start)) {
    note.in_the_way = "not in the format of the door's note";
    note.text.clear();
    return note;
  }
  const std::string& text = note.text;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t eol = text.find('\n', at);
    if (eol == std::string::npos) break;
    const std::string head = text.substr(at, eol - at);
    PendingAppend p;
    std::size_t length = 0;
    int used = 0;
    // The note is the door's own; %n below makes sure the whole line was read.
    // NOLINTNEXTLINE(cert-err34-c)
    if (std::sscanf(head.c_str(), "velloquard-append %llu %llu %lld %zu%n", &p.dev, &p.ino,
                    &p.offset, &length, &used) != 4 ||
        static_cast<std::size_t>(used) != head.size() || p.offset < 0 || length == 0 ||
        length > kMaxPending || eol + 1 + length + 1 > text.size() ||
        text[eol + 1 + length] != '\n')
      break;  // a torn entry: the append it began never touched the list
    p.bytes = text.substr(eol + 1, length);
    note.last = std::move(p);
    at = eol + 1 + length + 1;
  }
  return note;
}

// Puts a note holding `text` in place at `note_path`, replacing whatever
// has the name (a link is replaced, never followed): a new file made
// exclusively under a name of its own, given the list's group and
// permission bits (so every node of a shared folder can deal with it), then
// renamed over the name. False, with `error` saying why.
bool place_note(const std::string& note_path, const std::string& text, const struct stat& list,
                Error& error) {
  std::string temp;
  const int fd = create_beside(note_path + ".", ".tmp", temp, error);
  if (fd < 0) return false;
  Fd owned(fd);
  struct stat made {};
  // A node outside the list's group cannot give the note that group; the
  // note then keeps this node's, and works all the same for this node.
  if (::fstat(fd, &made) == 0 && made.st_gid != list.st_gid && ::fchown(fd, -1, list.st_gid) != 0)
    errno = 0;
  if (::fchmod(fd, list.st_mode & 0666) != 0 || !pwrite_all(fd, text.data(), text.size(), 0) ||
      ::rename(temp.c_str(), note_path.c_str()) != 0) {
    error = failed(note_path);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

// Opens the list for the append and takes its lock: the lock of the file
// that has the list's name once the lock is held (a tool may put a new list
// in place while holding the old one's lock). Empty `error` and fd >= 0 on
// success; `created` tells whether this call made the file.
int open_locked(const std::string& path, const ListWatch& watch, bool& created, Error& error) {
  constexpr int kMaxReplaced = 100;
  for (int round = 0; round < kMaxReplaced; ++round) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && not_a_file(st.st_mode) != nullptr) {
      error = {path, 0, not_a_file(st.st_mode)};
      return -1;
    }
    created = false;
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, 0666);
      if (fd < 0 && errno == EEXIST) continue;  // another node made it just now
      created = fd >= 0;
    }
    if (fd < 0) {
      error = failed(path);
      return -1;
    }
    Fd owned(fd);
    if (::fstat(fd, &st) != 0 || not_a_file(st.st_mode) != nullptr) {
      error = {path, 0, "not a regular file"};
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
        error = failed(path);
        return -1;
      }
      if (!watch.wait(pause_ms)) {
        error = {path, 0,
                 "another program held its lock for " + std::to_string((waited + 999) / 1000) +
                     " s; nothing was added"};
        return -1;
      }
      waited += pause_ms;
      pause_ms = std::min(pause_ms * 2, 50);
    }
    // Still the file of that name? Otherwise lock the one that is.
    struct stat now {};
    if (::fstat(fd, &st) != 0) {
      error = failed(path);
      return -1;
    }
    if (::stat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
      continue;
    owned.release();
    return fd;
  }
  error = {path, 0, "replaced again and again while waiting for its lock"};
  return -1;
}

// Puts `record` (one or more whole lines) at the end of the list open on
// `fd` (its lock held), after the readable text: trailing Ctrl-Z and what a
// killed append left go, an unended last line is ended, the bytes go in
// hidden behind a Ctrl-Z and show with one more write, and a note beside the
// list accounts for them meanwhile. `text_end` is where a Ctrl-Z ends the
// readable text (-1: none). What was in the note's way and dealt with goes
// to `problem`. On failure the file is as it was.
bool put_at_end(const std::string& path, int fd, long long text_end, std::string_view record,
                const std::function<void(const Error&)>& problem, Error& error);

}  // namespace

bool find_killed_append(const std::string& path, int fd, KilledAppend& found, Error& error) {
  found = KilledAppend();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = failed(path);
    return false;
  }
  const off_t run_start = start_of_ctrl_z_run(fd, st.st_size);
  if (run_start < 0) {
    error = failed(path);
    return false;
  }
  const auto pending = read_note(path + kPendingSuffix).last;
  if (!pending || pending->dev != static_cast<unsigned long long>(st.st_dev) ||
      pending->ino != static_cast<unsigned long long>(st.st_ino) || pending->offset >= run_start ||
      run_start - pending->offset > static_cast<off_t>(pending->bytes.size()))
    return true;
  std::string have(static_cast<std::size_t>(run_start - pending->offset), '\0');
  if (!pread_all(fd, have.data(), have.size(), pending->offset)) {
    error = failed(path);
    return false;
  }
  if (have[0] == kCtrlZ &&
      have.compare(1, std::string::npos, pending->bytes, 1, have.size() - 1) == 0) {
    found.at = pending->offset;
    found.bytes = std::move(have);
  }
  return true;
}

std::string note_in_the_way(const std::string& list_path) {
  return read_note(list_path + kPendingSuffix).in_the_way;
}

bool set_note_aside(const std::string& list_path, std::string& moved_to, Error& error) {
  const std::string note_path = list_path + kPendingSuffix;
  // rename(2) moves the name itself, whatever it is; a name made for it
  // alone, so nothing else is replaced.
  moved_to = unused_name(note_path + ".", ".aside");
  if (::renameat2(AT_FDCWD, note_path.c_str(), AT_FDCWD, moved_to.c_str(), RENAME_NOREPLACE) != 0) {
    error = failed(note_path);
    moved_to.clear();
    return false;
  }
  return true;
}

std::optional<ListLock> ListLock::take(const std::string& path, const ListWatch& watch,
                                       Error& error) {
  bool created = false;
  const int fd = open_locked(path, watch, created, error);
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

std::unique_ptr<ListStream> FileListStore::read(Error& error) {
  auto list = list_open_read(path_.c_str(), &error, width_);
  if (list && watch_.between_blocks) list->set_watch(watch_.between_blocks);
  return list;
}

PhoneCheck FileListStore::has_phone(std::string_view key, Error& error) {
  mark_.reset();
  Error why;
  auto list = read(why);
  if (!list) {
    if (why.err == ENOENT) return PhoneCheck::not_found;  // the next append creates it
    error = why;
    return PhoneCheck::failed;
  }
  Mark seen;
  seen.key = key;
  const bool known = list->file_id(seen.dev, seen.ino);
  seen.size = list->file_size();
  const PhoneCheck check = find_key(*list, seen.key, error, path_);
  seen.text_end = list->text_end();
  if (known && check == PhoneCheck::not_found) mark_ = std::move(seen);
  return check;
}

AppendResult FileListStore::append(const Record& wanted, Error& error) {
  const std::string& path = path_;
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
  auto refuse = [&](Error why, AppendResult result = AppendResult::failed) {
    if (created) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && st.st_size == 0) ::unlink(path.c_str());
    }
    if (result == AppendResult::failed) error = std::move(why);
    return result;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(failed(path));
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
    if (!added) return refuse(failed(path));
    if (watch_.between_blocks) added->set_watch(watch_.between_blocks);
    Error why;
    const PhoneCheck again = find_key(*added, key, why, path);
    if (again == PhoneCheck::found) return refuse({}, AppendResult::duplicate);
    if (again == PhoneCheck::failed) return refuse(why);
    text_end = added->text_end();
  }

  if (!put_at_end(path, fd, text_end, record, on_problem_, error)) return refuse(error);
  if (on_added_) on_added_(wanted);
  if (!lock->release()) {
    error = failed(path);
    return AppendResult::failed;
  }
  return AppendResult::added;
}

namespace {

bool put_at_end(const std::string& path, int fd, long long text_end, std::string_view record,
                const std::function<void(const Error&)>& on_problem, Error& error) {
  const std::string note_path = path + kPendingSuffix;
  auto problem = [&on_problem](const Error& what) {
    if (on_problem) on_problem(what);
  };
  auto refuse = [&](Error why) {
    error = std::move(why);
    return false;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(failed(path));
  const off_t old_size = st.st_size;

  // The end of the file: a run of Ctrl-Z there is dropped, and so is what a
  // killed append of a door left, when the note proves it.
  const off_t run_start = start_of_ctrl_z_run(fd, old_size);
  if (run_start < 0) return refuse(failed(path));
  off_t kept = run_start;
  KilledAppend killed;
  if (!find_killed_append(path, fd, killed, error)) return refuse(error);
  const off_t torn_at = killed.at;
  const std::string torn = std::move(killed.bytes);  // the killed append's bytes, as they stand
  if (torn_at >= 0) {
    kept = start_of_ctrl_z_run(fd, torn_at);
    if (kept < 0) return refuse(failed(path));
  }
  // A record after a Ctrl-Z that ends the readable text could never be
  // seen: the text after it is someone's, not ours to drop.
  if (text_end >= 0 && text_end < kept) {
    return refuse({path, 0,
                   "Ctrl-Z at byte " + std::to_string(text_end) + " hides the " +
                       std::to_string(kept - text_end - 1) + " bytes after it; nothing was added"});
  }
  const char* lead = "";  // what ends an unended last line
  if (kept > 0) {
    char last = 0;
    if (!pread_all(fd, &last, 1, kept - 1)) return refuse(failed(path));
    if (last == '\r')
      lead = "\n";
    else if (last != '\n')
      lead = "\r\n";
  }
  PendingAppend pending{static_cast<unsigned long long>(st.st_dev),
                        static_cast<unsigned long long>(st.st_ino), kept,
                        std::string(lead) + std::string(record)};

  // What has the note's name. A note that is not the door's own (or cannot
  // be read) proves nothing, so the list keeps every byte; it is moved
  // aside, so that it stops no add. What cannot even be moved (a folder of
  // another user's) is left, and this add goes in without a note.
  const NoteRead old_note = read_note(note_path);
  bool use_note = true;
  if (!old_note.in_the_way.empty()) {
    std::string moved;
    Error why;
    if (set_note_aside(path, moved, why)) {
      problem({note_path, 0,
               old_note.in_the_way + "; moved it aside to " + moved +
                   " (nothing was written through it; look at it, then remove it)"});
    } else {
      use_note = false;
      problem({note_path, 0,
               old_note.in_the_way + ", and it cannot be moved aside (" + why.text() +
                   "); adding without a note: remove it"});
    }
  }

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
      error = failed(path);
      give_torn_back();
      return refuse(error);
    }
  }
  // 2. The note gets this append's entry: a new note of this door's own,
  //    never one written through a name somebody else has (another user's
  //    note is replaced, a link too, and what cannot be replaced was moved
  //    aside above).
  const std::string entry = note_entry(pending);
  if (use_note && !place_note(note_path, entry, st, error)) {
    give_torn_back();
    return refuse(error);
  }
  auto drop_entry = [&] {
    if (!use_note) return;
    Error unused;
    if (old_note.text.empty() || !place_note(note_path, old_note.text, st, unused))
      ::unlink(note_path.c_str());
  };
  // 3. The record goes in with its first byte as a Ctrl-Z, which hides it
  //    from every reader; 4. one byte written over that Ctrl-Z then shows it
  //    whole. A write cut short (a full disk, or a kill between two pages of
  //    the page cache) thus never shows a partial line.
  std::string hidden = pending.bytes;
  hidden[0] = kCtrlZ;
  bool ok = pwrite_all(fd, hidden.data(), hidden.size(), kept) &&
            pwrite_all(fd, pending.bytes.data(), 1, kept);
  if (!ok) {
    error = failed(path);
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
  if (use_note) ::unlink(note_path.c_str());
  return true;
}

}  // namespace

bool append_lines(const std::string& path, const ListLock& lock, long long text_end,
                  std::string_view lines, const std::function<void(const Error&)>& problem,
                  Error& error) {
  if (lines.empty()) return true;
  if (lines.size() > kMaxAppendBytes) {
    error = {path, 0, "too much to append at once"};
    return false;
  }
  return put_at_end(path, lock.fd(), text_end, lines, problem, error);
}

}  // namespace vq::list
