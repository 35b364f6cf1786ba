// Creating and writing files beside the list without following links.
#include "list/beside.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace vq::list {

namespace {

// Eight characters nobody can guess: from the kernel's random source, or,
// when that fails, from the clock and the process (still never reused, as
// every creation is exclusive).
std::string random_part() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char raw[8] = {};
  if (::getrandom(raw, sizeof raw, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof raw)) {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    unsigned long long v = static_cast<unsigned long long>(ts.tv_nsec) ^
                           (static_cast<unsigned long long>(::getpid()) << 32) ^
                           reinterpret_cast<unsigned long long>(&ts);
    for (unsigned char& c : raw) {
      c = static_cast<unsigned char>(v);
      v = v * 6364136223846793005ULL + 1442695040888963407ULL;
    }
  }
  std::string out;
  for (const unsigned char c : raw) out += kChars[c % (sizeof kChars - 1)];
  return out;
}

}  // namespace

Error refused_beside(const std::string& path, int err) {
  struct stat st {};
  if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) return {path, err};
  if (err == ELOOP || (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)))
    return {path, ELOOP,
            "a symbolic link; nothing was written through it (remove it: rm " + path + ")"};
  if (err == EINVAL) return {path, EINVAL, "not a regular file; nothing was written (remove it)"};
  return {path, err};
}

int open_beside_append(const std::string& path, mode_t mode, Error& error, bool* created) {
  if (created) *created = false;
  constexpr int kTries = 100;
  for (int i = 0; i < kTries; ++i) {
    int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    bool made = false;
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(
          path.c_str(),
          O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
          mode);
      if (fd < 0 && errno == EEXIST) continue;  // made by someone else just now: look again
      made = fd >= 0;
    }
    if (fd < 0) {
      // A FIFO nobody reads answers ENXIO; a folder EISDIR.
      const int err = errno == ENXIO || errno == EISDIR ? EINVAL : errno;
      error = refused_beside(path, err);
      errno = err;
      return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      error = refused_beside(path, EINVAL);
      errno = EINVAL;
      return -1;
    }
    if (created) *created = made;
    return fd;
  }
  error = {path, EEXIST};
  return -1;
}

int create_beside(const std::string& stem, const std::string& suffix, std::string& made,
                  Error& error) {
  constexpr int kTries = 100;
  for (int i = 0; i < kTries; ++i) {
    const std::string name = stem + random_part() + suffix;
    const int fd =
        ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      error = {name, errno};
      return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {  // cannot be, but costs nothing
      ::close(fd);
      error = refused_beside(name, EINVAL);
      return -1;
    }
    made = name;
    return fd;
  }
  error = {stem + "*" + suffix, EEXIST};
  return -1;
}

std::string unused_name(const std::string& stem, const std::string& suffix) {
  for (;;) {
    std::string name = stem + random_part() + suffix;
    // Taken unless something has the name; when the folder cannot even be
    // looked at, whatever uses the name says why.
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) return name;
  }
}

bool read_whole(int fd, const std::string& path, std::string& out, Error& error) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = {path, errno};
    return false;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  out.resize(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = {path, errno};
      return false;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Nothing more may follow, and the size must be what it was.
  char more = 0;
  ssize_t extra;
  do {
    extra = ::pread(fd, &more, 1, static_cast<off_t>(done));
  } while (extra < 0 && errno == EINTR);
  struct stat now {};
  const bool same = ::fstat(fd, &now) == 0 && static_cast<std::size_t>(now.st_size) == size;
  if (done != size || extra != 0 || !same) {
    error = {path, 0,
             "changed while it was read (" + std::to_string(size) + " bytes, now " +
                 std::to_string(now.st_size) + "); nothing was written; run the command again"};
    out.clear();
    return false;
  }
  return true;
}

}  // namespace vq::list
