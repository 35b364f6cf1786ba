#include "tool/rewrite.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "base/error_text.hpp"
#include "list/beside.hpp"
#include "list/common.hpp"

namespace vq::tool {

namespace {

std::string reason(const std::string& path) { return path + ": " + error_text(errno); }

bool write_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Removes what killed runs left beside the list.
void remove_leftovers(const std::string& path, std::vector<std::string>& removed) {
  const std::string folder = folder_of(path);
  const std::string prefix = name_of(path) + std::string(kTempMark);
  // A door killed while it put its note in place leaves the new note's
  // temporary name; doors make them only under the lock this run holds.
  const std::string note_prefix = name_of(path) + list::kPendingSuffix + ".";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  // A stream of our own: no other thread reads it.
  while (const dirent* e = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe)
    const std::string_view name = e->d_name;
    if (!(name.starts_with(prefix) || name.starts_with(note_prefix)) || !name.ends_with(kTempEnd))
      continue;
    const std::string full = folder + "/" + std::string(name);
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(full.c_str()) == 0) removed.push_back(full);
  }
  ::closedir(dir);
}

using list::Fd;

}  // namespace

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

BlockWriter::BlockWriter(int fd) : fd_(fd) { buffer_.reserve(kBlock); }

void BlockWriter::put(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > kBlock) flush();
  if (bytes.size() >= kBlock) {
    if (error_ == 0 && !write_all(fd_, bytes.data(), bytes.size())) error_ = errno;
    written_ += static_cast<long long>(bytes.size());
    return;
  }
  buffer_.append(bytes);
}

bool BlockWriter::flush() {
  if (!buffer_.empty() && error_ == 0) {
    if (!write_all(fd_, buffer_.data(), buffer_.size())) error_ = errno;
    written_ += static_cast<long long>(buffer_.size());
    // Start writing back what is written, so that the flush to disk at the
    // end has little left to wait for.
    if (error_ == 0 && written_ - synced_ >= static_cast<long long>(kBlock) * 4) {
      ::sync_file_range(fd_, synced_, written_ - synced_, SYNC_FILE_RANGE_WRITE);
      synced_ = written_;
    }
  }
  buffer_.clear();
  return error_ == 0;
}

std::optional<ListRewrite> ListRewrite::begin(const std::string& path, std::string& error,
                                              std::vector<std::string>* removed) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    error = reason(path);
    return std::nullopt;
  }
  if (S_ISLNK(st.st_mode)) {
    error = path + ": a symbolic link; give the file it points to";
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    error = path + ": not a regular file";
    return std::nullopt;
  }
  list::Error why;
  std::optional<list::ListLock> lock = list::ListLock::take(path, {}, why);
  if (!lock) {
    error = why.text();
    return std::nullopt;
  }
  ListRewrite rw(path, std::move(*lock));
  if (rw.lock_.created()) {
    // Gone between the look above and the lock: do not leave an empty list.
    ::unlink(path.c_str());
    error = path + ": " + error_text(ENOENT);
    return std::nullopt;
  }
  if (::fstat(rw.lock_.fd(), &rw.st_) != 0) {
    error = reason(path);
    return std::nullopt;
  }
  if (!rw.map_->map(rw.lock_.fd(), path)) {
    error = rw.map_->error();
    return std::nullopt;
  }
  list::KilledAppend killed;
  if (!list::find_killed_append(path, rw.lock_.fd(), killed, why)) {
    error = why.text();
    return std::nullopt;
  }
  rw.kept_ = killed.at >= 0 ? static_cast<std::size_t>(killed.at) : rw.map_->bytes().size();
  if (removed != nullptr) remove_leftovers(path, *removed);
  return rw;
}

bool ListRewrite::commit(const std::function<void(BlockWriter&)>& produce, std::string& error) {
  const std::string folder = folder_of(path_);
  // Names nobody can guess, made exclusively: others may write this folder,
  // and a name they planted (a link above all) must never be written
  // through, chowned or chmodded.
  const std::string stem = path_ + std::string(kTempMark);
  const std::string bak = path_ + std::string(kBackupSuffix);
  std::string temp;
  std::string bak_temp;
  list::Error not_made;
  Fd out(list::create_beside(stem, std::string(kTempEnd), temp, not_made));
  if (out.fd < 0) {
    error = not_made.text();
    return false;
  }
  auto fail = [&](std::string why) {
    ::unlink(temp.c_str());
    if (!bak_temp.empty()) ::unlink(bak_temp.c_str());
    error = std::move(why);
    return false;
  };
  {
    BlockWriter writer(out.fd);
    produce(writer);
    if (!writer.flush()) {
      errno = writer.error();
      return fail(reason(temp));
    }
  }
  // The new list gets the old one's owner and mode: it is the file this run
  // has just made.
  struct stat made {};
  if (::fstat(out.fd, &made) != 0) return fail(reason(temp));
  if ((made.st_uid != st_.st_uid || made.st_gid != st_.st_gid) &&
      ::fchown(out.fd, st_.st_uid, st_.st_gid) != 0)
    return fail(path_ + ": cannot give the new list the owner " + std::to_string(st_.st_uid) + ":" +
                std::to_string(st_.st_gid) + " of the old one (" + error_text(errno) +
                "); run as that user or as root");
  if (::fchmod(out.fd, st_.st_mode & 07777) != 0) return fail(reason(temp));
  if (::fsync(out.fd) != 0) return fail(reason(temp));
  if (::close(std::exchange(out.fd, -1)) != 0) return fail(reason(temp));

  // The backup: the old list itself under the other name (a second link,
  // which never follows the new name), or a copy, made exclusively, where
  // the file system has no links.
  const std::string bak_stem = stem + "bak.";
  bak_temp = list::unused_name(bak_stem, std::string(kTempEnd));
  if (::link(path_.c_str(), bak_temp.c_str()) != 0) {
    bak_temp.clear();
    list::Error why;
    Fd copy(list::create_beside(bak_stem, std::string(kTempEnd), bak_temp, why));
    if (copy.fd < 0) return fail(why.text());
    const std::string_view old = map_->bytes();
    if (!write_all(copy.fd, old.data(), old.size()) ||
        ::fchmod(copy.fd, st_.st_mode & 07777) != 0 || ::fsync(copy.fd) != 0)
      return fail(reason(bak_temp));
    // The copy keeps this run's owner when it cannot have the list's.
    if (::fchown(copy.fd, st_.st_uid, st_.st_gid) != 0) errno = 0;
  }
  if (::rename(bak_temp.c_str(), bak.c_str()) != 0) return fail(reason(bak));
  if (::rename(temp.c_str(), path_.c_str()) != 0) return fail(reason(path_));
  // The note of the killed add named the old file; the new one has no
  // trace of that add left.
  if (left_out() > 0) ::unlink((path_ + list::kPendingSuffix).c_str());
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd >= 0) (void)::fsync(dir.fd);
  if (!lock_.release()) {
    error = reason(path_);
    return false;
  }
  return true;
}

}  // namespace vq::tool
