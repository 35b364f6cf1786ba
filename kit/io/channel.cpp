// Descriptor and serial channels. Nothing here sets O_NONBLOCK on a
// descriptor the host gave us: the flag belongs to the open file, which the
// host shares, and would change its side too. Writes to a pipe or terminal
// go through a second, non-blocking open of the same file instead.
#include "kit/channel.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/error_text.hpp"

namespace vq::kit {

namespace {

// Opens the pipe or terminal `fd` again, non-blocking, for writing; -1 when
// that is not possible (then writes wait in poll() and go in small pieces).
int open_nonblocking_writer(int fd) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return ::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

}  // namespace

FdChannel::FdChannel(int in_fd, int out_fd, bool is_socket, Poller& poller)
    : in_fd_(in_fd), out_fd_(out_fd), is_socket_(is_socket), poller_(poller) {
  struct stat st {};
  const bool known = ::fstat(out_fd_, &st) == 0;
  // Standard output may be a socket too (a host's socketpair).
  sends_ = is_socket_ || (known && S_ISSOCK(st.st_mode));
  if (sends_) return;
  // Only a pipe or a terminal can make a blocking write wait on the caller;
  // a file or the like takes a whole screen at once as it is.
  const bool pipe = known && S_ISFIFO(st.st_mode);
  const bool terminal = known && S_ISCHR(st.st_mode) && ::isatty(out_fd_);
  const int flags = ::fcntl(out_fd_, F_GETFL);
  if ((!pipe && !terminal) || (flags >= 0 && (flags & O_NONBLOCK) != 0)) {
    writes_whole_ = true;
    return;
  }
  write_fd_ = open_nonblocking_writer(out_fd_);
  writes_whole_ = write_fd_ >= 0;
}

FdChannel::~FdChannel() {
  if (write_fd_ >= 0) ::close(write_fd_);
}

ReadResult FdChannel::read(std::span<unsigned char> into, Millis deadline) {
  pollfd p{in_fd_, POLLIN, 0};
  if (poller_.poll(std::span(&p, 1), deadline) <= 0 || p.revents == 0)
    return {ReadResult::Status::again, 0};
  for (;;) {
    const ssize_t n = ::read(in_fd_, into.data(), into.size());
    if (n > 0) return {ReadResult::Status::data, static_cast<std::size_t>(n)};
    if (n == 0) return {ReadResult::Status::closed, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {ReadResult::Status::again, 0};
    return {ReadResult::Status::closed, 0};  // ECONNRESET, EIO (pty hung up), ...
  }
}

namespace {
// What goes to a pipe or terminal in one write when only poll() can say
// whether it has room: a pipe with room takes that many whole, and a serial
// line says it has room only while fewer than 256 bytes wait in its buffer.
constexpr std::size_t kPiece = 256;
}  // namespace

WriteResult FdChannel::write(std::span<const unsigned char> bytes, Millis deadline) {
  // A blocking write to a caller who has stopped reading would sleep in the
  // kernel for good, out of reach of every deadline. So nothing here may
  // block on the caller: a socket is sent to with MSG_DONTWAIT, a pipe or
  // terminal through our own non-blocking description, a file or the like
  // (which never waits on a reader) directly. Each takes the whole screen in
  // one call while there is room. Only where no such description could be
  // had is a write made after poll() found room, in pieces of kPiece.
  const int fd = write_fd_ >= 0 ? write_fd_ : out_fd_;
  bool room = false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t left = bytes.size() - done;
    ssize_t n = -1;
    errno = EAGAIN;
    if (sends_) {
      n = ::send(fd, bytes.data() + done, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    } else if (writes_whole_) {
      n = ::write(fd, bytes.data() + done, left);
    } else if (room) {
      n = ::write(fd, bytes.data() + done, std::min(left, kPiece));
      room = false;
    }
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return WriteResult::gone;

    Clock& clock = poller_.clock();
    const Millis now = clock.now();
    Millis slice = std::max<Millis>(deadline - now, 0);
    if (watches_carrier()) slice = std::min<Millis>(slice, 1000);
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = poller_.poll(std::span(p, wake_fd_ >= 0 ? 2 : 1), now + slice);
    if (ready < 0 && errno != EINTR) return WriteResult::gone;
    if (wake_fd_ >= 0 && (p[1].revents & POLLIN) != 0) return WriteResult::woken;
    if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return WriteResult::gone;
    if (watches_carrier() && !carrier()) return WriteResult::gone;
    if (p[0].revents & POLLOUT) {
      room = true;
      continue;
    }
    if (clock.now() >= deadline) return WriteResult::stalled;
  }
  return WriteResult::done;
}

void FdChannel::hang_up() {
  // Only for a real hang-up: shutdown ends the connection for the host's
  // copy of the socket too, which is the point here and wrong anywhere else.
  if (is_socket_) ::shutdown(out_fd_, SHUT_RDWR);
}

bool is_open_socket(int fd) {
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return S_ISSOCK(st.st_mode);
}

namespace {

speed_t speed_constant(long speed) {
  switch (speed) {
    case 300:
      return B300;
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    default:
      return B38400;
  }
}

}  // namespace

namespace {

// Raw 8N1 at `speed` with RTS/CTS. HUPCL stays off: closing the port at exit
// must not drop DTR and hang up the caller under the host.
bool configure_serial(int fd, long speed) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return false;
  ::cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | HUPCL);
  t.c_cflag |= CS8 | CREAD | CLOCAL | CRTSCTS;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  ::cfsetispeed(&t, speed_constant(speed));
  ::cfsetospeed(&t, speed_constant(speed));
  return ::tcsetattr(fd, TCSANOW, &t) == 0;
}

}  // namespace

std::unique_ptr<SerialChannel> SerialChannel::open(const std::string& device, long speed,
                                                   Poller& poller, std::string& error) {
  // O_NONBLOCK only so that open() does not wait for carrier; cleared below.
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = device + ": " + error_text(errno);
    return nullptr;
  }
  if (!configure_serial(fd, speed)) {
    error = device + ": " + error_text(errno);
    ::close(fd);
    return nullptr;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::unique_ptr<SerialChannel>(new SerialChannel(fd, true, poller));
}

std::unique_ptr<SerialChannel> SerialChannel::adopt(int fd, long speed, Poller& poller,
                                                    std::string& error) {
  if (!configure_serial(fd, speed)) {
    error = "descriptor " + std::to_string(fd) + ": " + error_text(errno);
    return nullptr;
  }
  return std::unique_ptr<SerialChannel>(new SerialChannel(fd, false, poller));
}

SerialChannel::~SerialChannel() {
  if (owned_) ::close(fd_);
}

bool SerialChannel::carrier() {
  int status = 0;
  if (::ioctl(fd_, TIOCMGET, &status) != 0) return true;  // not a modem line: no DCD to watch
  return (status & TIOCM_CAR) != 0;
}

void SerialChannel::hang_up() {
  // Dropping DTR for half a second is how a modem is told to hang up.
  int dtr = TIOCM_DTR;
  ::ioctl(fd_, TIOCMBIC, &dtr);
  ::usleep(500'000);
  ::ioctl(fd_, TIOCMBIS, &dtr);
}

}  // namespace vq::kit
