// Channels: the seam between the kit and the line, the caller's and the
// sysop's console's alike. A channel moves bytes and reports carrier; the
// telnet protocol, key decoding and character translation happen above it,
// in pure code.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kit/clock.hpp"
#include "kit/poller.hpp"

namespace vq::kit {

// How a write ended: every byte sent; the other end gone (EPIPE,
// ECONNRESET, EIO, carrier dropped); it took nothing more before the
// deadline; or a signal arrived first.
enum class WriteResult { done, gone, stalled, woken };

struct ReadResult {
  enum class Status { data, again, closed };
  Status status = Status::again;
  std::size_t size = 0;
};

class Channel {
 public:
  virtual ~Channel() = default;
  // Waits until there is something to read or the clock reaches `deadline`
  // (a deadline already passed only looks), then reads what is there.
  // `closed` means the other end is gone: end of file, ECONNRESET, EIO.
  virtual ReadResult read(std::span<unsigned char> into, Millis deadline) = 0;
  // Writes every byte. While the line takes nothing more, waits for room,
  // never past `deadline` and never past a signal: a caller who stops
  // reading must not hold the door in a write that no timer can end.
  virtual WriteResult write(std::span<const unsigned char> bytes, Millis deadline) = 0;
  // Carrier detect, for channels that have one (a modem's DCD line).
  virtual bool carrier() { return true; }
  // Whether carrier() must be polled (it does not show up as end of file).
  virtual bool watches_carrier() const { return false; }
  // Drops the connection (sysop hang-up, inactivity).
  virtual void hang_up() {}
  // Whether hang_up() really ends the call: a pipe or terminal the host
  // holds cannot be dropped from here, the host takes the caller back.
  virtual bool can_hang_up() const { return false; }
};

inline std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// A channel on plain descriptors: standard input/output, an inherited socket,
// a pipe or a pty.
class FdChannel : public Channel {
 public:
  // Waits go through `poller`; a write also ends when `wake_fd` (when >= 0,
  // see set_wake_fd) becomes readable.
  FdChannel(int in_fd, int out_fd, bool is_socket, Poller& poller);
  ~FdChannel() override;
  FdChannel(const FdChannel&) = delete;
  FdChannel& operator=(const FdChannel&) = delete;
  ReadResult read(std::span<unsigned char> into, Millis deadline) override;
  WriteResult write(std::span<const unsigned char> bytes, Millis deadline) override;
  void hang_up() override;
  bool can_hang_up() const override { return is_socket_; }

  // For the process's own wait on several descriptors at once.
  int in_fd() const { return in_fd_; }
  // Readable when a signal arrived (the self-pipe of a SignalWatch).
  void set_wake_fd(int fd) { wake_fd_ = fd; }

 private:
  int in_fd_;
  int out_fd_;
  bool is_socket_;
  Poller& poller_;
  int wake_fd_ = -1;
  // A pipe or terminal opened again for writing, non-blocking: the flag is
  // on a description of our own, so the host's side stays as it was.
  int write_fd_ = -1;
  // A socket, written with send() that never waits.
  bool sends_ = false;
  // Whether a write may hand over a whole screen at once: that writer, or a
  // descriptor that never waits on a reader; false only where writes must
  // wait in poll() first.
  bool writes_whole_ = true;
};

// A serial line to a modem: raw 8N1 at `speed` with RTS/CTS, carrier from DCD.
class SerialChannel final : public FdChannel {
 public:
  // Opens `device`; on failure returns nothing and sets `error`.
  static std::unique_ptr<SerialChannel> open(const std::string& device, long speed, Poller& poller,
                                             std::string& error);
  // Uses a serial line the host left open on `fd` (DOOR32.SYS comm type 1).
  static std::unique_ptr<SerialChannel> adopt(int fd, long speed, Poller& poller,
                                              std::string& error);
  ~SerialChannel() override;
  bool carrier() override;
  bool watches_carrier() const override { return true; }
  void hang_up() override;
  bool can_hang_up() const override { return true; }

 private:
  SerialChannel(int fd, bool owned, Poller& poller)
      : FdChannel(fd, fd, false, poller), fd_(fd), owned_(owned) {}
  int fd_;
  bool owned_;
};

// Whether `fd` is an open socket (a DOOR32.SYS handle is trusted only then).
bool is_open_socket(int fd);

}  // namespace vq::kit
