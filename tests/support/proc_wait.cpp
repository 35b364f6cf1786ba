/*
 * Waits, by polling what the kernel shows under /proc, until another process is blocked on a
 * file's lock, holds the file open for writing, or has read past its start. Each public function
 * stats the file once and returns false at once if that fails. It then hands a check to poll,
 * which runs it every millisecond until it holds or the timeout passes. blocked_on scans
 * /proc/locks for a waiter line naming the pid and the file's inode; open_with walks /proc/PID/fd
 * for descriptors on the same device and inode, and reads their offset and flags from fdinfo.
 */
#include "tests/support/proc_wait.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

namespace vq::test {

namespace {

namespace fs = std::filesystem;

// Polls `ready` every millisecond until it holds or `timeout` passes.
template <typename Ready>
bool poll(std::chrono::milliseconds timeout, Ready ready) {
  // The check runs before the deadline test, so a zero timeout still looks once.
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool blocked_on(pid_t pid, ino_t inode) {
  std::ifstream locks("/proc/locks");
  // "1: -> FLOCK  ADVISORY  WRITE 4242 08:01:123456 0 EOF"
  for (std::string line; std::getline(locks, line);) {
    std::istringstream in(line);
    std::string number, arrow, kind, advisory, mode, device;
    long waiter = 0;
    // Only a blocked waiter has "->" as its second field; lines for held locks are skipped.
    if (!(in >> number >> arrow) || arrow != "->") continue;
    if (!(in >> kind >> advisory >> mode >> waiter >> device)) continue;
    const auto colon = device.rfind(':');
    if (waiter == pid && colon != std::string::npos &&
        device.substr(colon + 1) == std::to_string(inode))
      return true;
  }
  return false;
}

// Whether `pid` has `file` open on a descriptor whose /proc/PID/fdinfo
// satisfies `wanted(pos, flags)`.
template <typename Wanted>
bool open_with(pid_t pid, const struct stat& file, Wanted wanted) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  // The process may end or close the file while it is looked at: any error
  // is "not yet".
  std::error_code ec;
  for (fs::directory_iterator fd(proc / "fd", ec), end; !ec && fd != end; fd.increment(ec)) {
    struct stat st {};
    if (::stat(fd->path().c_str(), &st) != 0 || st.st_ino != file.st_ino ||
        st.st_dev != file.st_dev)
      continue;
    std::ifstream info(proc / "fdinfo" / fd->path().filename());
    long long pos = -1;
    long flags = -1;
    for (std::string key; info >> key;) {
      if (key == "pos:") info >> pos;
      // fdinfo prints flags in octal; the stream is set back to decimal for the keys that follow.
      if (key == "flags:") info >> std::oct >> flags >> std::dec;
    }
    if (pos >= 0 && flags >= 0 && wanted(pos, flags)) return true;
  }
  return false;
}

}  // namespace

bool wait_for_lock_waiter(pid_t pid, const fs::path& file, std::chrono::milliseconds timeout) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  return poll(timeout, [&] { return blocked_on(pid, st.st_ino); });
}

bool wait_for_open_to_write(pid_t pid, const fs::path& file, std::chrono::milliseconds timeout) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  return poll(timeout, [&] {
    return open_with(pid, st,
                     [](long long, long flags) { return (flags & O_ACCMODE) != O_RDONLY; });
  });
}

bool wait_for_reading(pid_t pid, const fs::path& file, std::chrono::milliseconds timeout) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  return poll(timeout,
              [&] { return open_with(pid, st, [](long long pos, long) { return pos > 0; }); });
}

}  // namespace vq::test
