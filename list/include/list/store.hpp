// The list as the door and the sysop's tools use it: read it, ask whether a
// number is listed, add a record. ListStore is what the door's flows see;
// FileListStore is BBS.TXT itself, shared by every node, and ListLock is the
// lock every program that changes the file takes (docs/list-file.md).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "list/error.hpp"
#include "list/list_file.hpp"
#include "list/record.hpp"

namespace vq::list {

// Beside the list: the note of an append in progress (see FileListStore::append).
inline constexpr const char* kPendingSuffix = ".pending";

enum class PhoneCheck { found, not_found, failed };
enum class AppendResult { added, duplicate, failed };

class ListStore {
 public:
  virtual ~ListStore() = default;
  // The list for reading piece by piece; nothing when it cannot be read, and
  // `error` says why (its err is ENOENT for a missing list).
  virtual std::unique_ptr<ListStream> read(Error& error) = 0;
  // Whether a piece of a line holds `key` (plain byte comparison). A missing
  // list holds nothing. On failure `error` says why.
  virtual PhoneCheck has_phone(std::string_view key, Error& error) = 0;
  // Adds `record` as a line of its own, unless a line holds its key by then:
  // `duplicate`, and nothing is written. On failure nothing is written and
  // `error` says why.
  virtual AppendResult append(const Record& record, Error& error) = 0;
};

// The exclusive flock(2) on the list file that every change to it is made
// under, taken on the file that has the list's name once it is held: a tool
// may put a new list in place (rename) while holding the old one's lock. The
// file is made, empty, when missing. Let go when this goes.
class ListLock {
 public:
  // Takes the lock; nothing when it cannot, and `error` says why. With
  // `watch.wait` the wait is short tries that it may end (the reason then
  // says how long the lock was held); without, one plain wait.
  static std::optional<ListLock> take(const std::string& path, const ListWatch& watch,
                                      Error& error);
  ListLock(ListLock&& other) noexcept;
  ListLock& operator=(ListLock&& other) noexcept;
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;
  ~ListLock();

  // The list file, open for reading and writing.
  int fd() const { return fd_; }
  // Whether taking the lock made the file.
  bool created() const { return created_; }
  // Lets go and closes the file; false, with errno set, when closing
  // reported an error (on some file systems a write shows its failure then).
  bool release();

 private:
  ListLock(int fd, bool created) : fd_(fd), created_(created) {}
  int fd_ = -1;
  bool created_ = false;
};

// What an append that was killed left at the end of a list: its record
// behind the Ctrl-Z written over its first byte, perhaps cut short, then
// only Ctrl-Z. It counts as such only where the note beside the list
// (path + kPendingSuffix) names this file and these very bytes.
struct KilledAppend {
  long long at = -1;  // where it starts; -1 when there is nothing of the kind
  std::string bytes;  // what stands there, the Ctrl-Z run after it left out
};

// Looks for a killed append at the end of the list at `path`, open on `fd`
// with its lock held. False, with `error` saying why, when the list cannot
// be read.
bool find_killed_append(const std::string& path, int fd, KilledAppend& found, Error& error);

// What stands beside the list at path + kPendingSuffix when it is not a
// note the door can use (a link, a folder, a FIFO, a file that cannot be
// read or is not in the note's format): why, as "a symbolic link, ...".
// Empty when there is no note or it is one.
std::string note_in_the_way(const std::string& list_path);

// Moves what has the note's name aside, to a name of its own ending
// ".aside" (given in `moved_to`), so that it stops nothing and nothing of it
// is lost. False, with `error` saying why, when it cannot be moved.
bool set_note_aside(const std::string& list_path, std::string& moved_to, Error& error);

// The most bytes append_lines puts in at a time.
inline constexpr std::size_t kMaxAppendBytes = 60 * 1024;

// Appends `lines` (whole lines, as Record::line makes them) to the list at
// `path` whose lock `lock` holds, the way FileListStore::append puts in one
// record, without looking for their numbers: that is the caller's to do,
// under the same lock. `text_end` is where a Ctrl-Z ends the readable text
// (-1: none); lines that would land after it are refused. Something in the
// note's way that was dealt with goes to `problem`, as for
// FileListStore::on_problem. False, with `error` saying why, when nothing
// was added; the list is then as it was.
bool append_lines(const std::string& path, const ListLock& lock, long long text_end,
                  std::string_view lines, const std::function<void(const Error&)>& problem,
                  Error& error);

// BBS.TXT (or another path) through the file system. Every operation opens
// the file, does its work and closes it, so nodes see each other's records.
class FileListStore final : public ListStore {
 public:
  explicit FileListStore(std::string path = kListFile, ListWatch watch = {},
                         ScanWidth width = ScanWidth::widest);

  std::unique_ptr<ListStream> read(Error& error) override;
  PhoneCheck has_phone(std::string_view key, Error& error) override;
  // Under the list's lock, the record's key is looked for again in what may
  // have been added since this store's has_phone for the same key (the whole
  // file without one), so two nodes cannot add one number at the same
  // moment. Trailing Ctrl-Z bytes are dropped and a last line without a line
  // end is ended first.
  //
  // The record goes in hidden behind a Ctrl-Z over its first byte, then
  // shows with a one-byte write; the append is noted in a file beside the
  // list (path + kPendingSuffix) first, so that what a killed append leaves
  // can be told from anything else and dropped by the next one. No other
  // byte is ever changed: an append that fails leaves the file as it was,
  // and one that would land after a Ctrl-Z ending the readable text, where
  // nobody could see it, is refused.
  AppendResult append(const Record& record, Error& error) override;

  // Called with each record this store adds, once it shows in the file and
  // while the lock is still held: what it does (the door's log of who added
  // what) comes in the order of the appends of every node. It must not throw.
  void on_added(std::function<void(const Record&)> hook) { on_added_ = std::move(hook); }
  // Called with something beside the list that was in the way and dealt
  // with (a note moved aside, say): the add went on. It must not throw.
  void on_problem(std::function<void(const Error&)> hook) { on_problem_ = std::move(hook); }

  const std::string& path() const { return path_; }

 private:
  // What the last check saw of the file, so that the append reads again
  // only what may have changed since.
  struct Mark {
    std::string key;
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    long long size = 0;
    long long text_end = -1;  // where a Ctrl-Z ended the readable text; -1 none
  };

  std::string path_;
  ListWatch watch_;
  ScanWidth width_;
  std::optional<Mark> mark_;
  std::function<void(const Record&)> on_added_;
  std::function<void(const Error&)> on_problem_;
};

}  // namespace vq::list
