// Waits for what another process (or thread) is doing, as the kernel shows
// it under /proc, rather than for a time that is long enough on a calm
// machine: blocked on a lock, holding a file open to write, or reading it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>

namespace vq::test {

// Until `pid` waits for a lock on `file` (a blocked waiter, "->", in
// /proc/locks), or `timeout` passes. Returns whether it waits. A thread of
// this process is named by getpid().
bool wait_for_lock_waiter(pid_t pid, const std::filesystem::path& file,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Until `pid` has `file` open for writing (read-write or write-only), or
// `timeout` passes. Returns whether it has.
bool wait_for_open_to_write(pid_t pid, const std::filesystem::path& file,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Until `pid` has `file` open and has read past its start (the offset in
// /proc/PID/fdinfo), or `timeout` passes. Returns whether it has.
bool wait_for_reading(pid_t pid, const std::filesystem::path& file,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

}  // namespace vq::test
