// Putting a new list in place of BBS.TXT while doors may be appending to it:
// under the list's lock, the new list is written beside it under a name of
// its own, flushed to disk, the old one is kept as BBS.TXT.bak, and the new
// one is renamed over BBS.TXT before the lock goes. A door that was waiting
// for the lock finds the name now belongs to another file and appends there.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "list/store.hpp"
#include "tool/list_text.hpp"

namespace vq::tool {

// Beside BBS.TXT: "BBS.TXT.velloquard-list.XXXXXXXX.tmp" while a new list is
// written, "BBS.TXT.velloquard-list.bak.XXXXXXXX.tmp" while the backup is
// made, XXXXXXXX a part nobody can predict, each made exclusively.
// A run that was killed leaves them, as a door killed while it puts its note
// in place leaves "BBS.TXT.pending.XXXXXXXX.tmp"; the next run that takes
// the lock removes them (nobody else writes them, and only under the lock).
inline constexpr std::string_view kTempMark = ".velloquard-list.";
inline constexpr std::string_view kTempEnd = ".tmp";
inline constexpr std::string_view kBackupSuffix = ".bak";

// Buffered writes to a descriptor in large blocks; the first failure sticks.
class BlockWriter {
 public:
  explicit BlockWriter(int fd);
  void put(std::string_view bytes);
  bool flush();
  // errno of the first failure, 0 when none.
  int error() const { return error_; }

 private:
  static constexpr std::size_t kBlock = 4 << 20;
  int fd_;
  std::string buffer_;
  long long written_ = 0;
  long long synced_ = 0;
  int error_ = 0;
};

class ListRewrite {
 public:
  // Takes the lock of the list at `path` (which must exist and be a regular
  // file, not a link), removes what killed runs left beside it when given
  // `removed` (their names go there) and reads the list.
  static std::optional<ListRewrite> begin(const std::string& path, std::string& error,
                                          std::vector<std::string>* removed);
  ListRewrite(ListRewrite&&) noexcept = default;
  ~ListRewrite() = default;

  // The list as it is now, under the lock, without what an add that was
  // killed left at its end (see list::find_killed_append): that was never
  // shown to anyone, and the new list goes without it.
  std::string_view bytes() const { return map_->bytes().substr(0, kept_); }
  // How many bytes of the killed add's are left out; 0 when none.
  std::size_t left_out() const { return map_->bytes().size() - kept_; }

  // Writes what `produce` gives as the new list and puts it in place; the
  // old list becomes path.bak. False, with `error` saying why, when any
  // step fails: BBS.TXT is then the old list, untouched.
  bool commit(const std::function<void(BlockWriter&)>& produce, std::string& error);

 private:
  ListRewrite(std::string path, list::ListLock lock)
      : path_(std::move(path)), lock_(std::move(lock)) {}
  std::string path_;
  list::ListLock lock_;
  struct stat st_ {};
  std::unique_ptr<WholeFile> map_ = std::make_unique<WholeFile>();
  std::size_t kept_ = 0;
};

// The folder a list path lies in ("." for a bare name) and its file name.
std::string folder_of(const std::string& path);
std::string name_of(const std::string& path);

}  // namespace vq::tool
