// Descriptor and serial channels. Nothing here sets O_NONBLOCK: the
// descriptors are shared with the host, and the flag would change its side
// too. poll() says when a read will not block; writes handle EAGAIN anyway,
// because a host may hand over a non-blocking socket.
#include "kit/channel.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace vq::kit {

FdChannel::FdChannel(int in_fd, int out_fd, bool is_socket)
    : in_fd_(in_fd), out_fd_(out_fd), is_socket_(is_socket) {}

ReadResult FdChannel::read(std::span<unsigned char> into) {
  for (;;) {
    const ssize_t n = ::read(in_fd_, into.data(), into.size());
    if (n > 0) return {ReadResult::Status::data, static_cast<std::size_t>(n)};
    if (n == 0) return {ReadResult::Status::closed, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {ReadResult::Status::again, 0};
    return {ReadResult::Status::closed, 0};  // ECONNRESET, EIO (pty hung up), ...
  }
}

bool FdChannel::write_all(std::string_view bytes, Clock& clock) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = is_socket_
                          ? ::send(out_fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL)
                          : ::write(out_fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{out_fd_, POLLOUT, 0};
      clock.wait(&p, 1, 1000);
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
      continue;
    }
    return false;
  }
  return true;
}

void FdChannel::hang_up() {
  // Only for a real hang-up: shutdown ends the connection for the host's
  // copy of the socket too, which is the point here and wrong anywhere else.
  if (is_socket_) ::shutdown(out_fd_, SHUT_RDWR);
}

bool is_open_socket(int fd) {
  if (fd < 0) return false;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return false;
  return S_ISSOCK(st.st_mode);
}

namespace {

speed_t speed_constant(long speed) {
  switch (speed) {
    case 300: return B300;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return B38400;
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
                                                   std::string& error) {
  // O_NONBLOCK only so that open() does not wait for carrier; cleared below.
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = device + ": " + std::strerror(errno);
    return nullptr;
  }
  if (!configure_serial(fd, speed)) {
    error = device + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::unique_ptr<SerialChannel>(new SerialChannel(fd, true));
}

std::unique_ptr<SerialChannel> SerialChannel::adopt(int fd, long speed, std::string& error) {
  if (!configure_serial(fd, speed)) {
    error = "descriptor " + std::to_string(fd) + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<SerialChannel>(new SerialChannel(fd, false));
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
