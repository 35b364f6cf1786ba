// Raw mode and signal handling.
#include "kit/terminal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace vq::kit {

// Implements raw terminal mode and the self-pipe signal watch. RawMode saves the termios settings
// and applies cfmakeraw. It restores them only if that change succeeded. Every SignalWatch shares
// one process-wide pipe and the last signal number through globals, which are the only state the
// handler touches.
RawMode::RawMode(int fd) : fd_(fd) {
  if (!::isatty(fd_) || ::tcgetattr(fd_, &saved_) != 0) return;
  termios raw = saved_;
  ::cfmakeraw(&raw);
  // A read blocks until at least one byte is there, with no inter-byte timer.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd_, TCSAFLUSH, &raw) == 0) active_ = true;
}

void RawMode::restore() {
  if (!active_) return;
  ::tcsetattr(fd_, TCSADRAIN, &saved_);
  active_ = false;
}

namespace {

int g_pipe[2] = {-1, -1};
volatile sig_atomic_t g_signal = 0;

void on_signal(int signo) {
  // The write below may change errno under the interrupted code, so errno is put back afterwards.
  const int saved = errno;
  g_signal = signo;
  const unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

SignalWatch::SignalWatch() {
  // The pipe is made once and reused by later watches. Non-blocking means a full pipe cannot stall
  // the handler and the drain loop stops when the pipe is empty.
  if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_pipe[0] = g_pipe[1] = -1;
  // A byte left by a signal to an earlier watch would keep fd() readable for good.
  for (unsigned char b = 0; g_pipe[0] >= 0 && ::read(g_pipe[0], &b, 1) > 0;) {
  }
  g_signal = 0;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGHUP, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

SignalWatch::~SignalWatch() {
  // The pipe stays open for the next watch, and SIGPIPE stays ignored.
  signal(SIGHUP, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
}

int SignalWatch::fd() const { return g_pipe[0]; }
int SignalWatch::pending() const { return g_signal; }

}  // namespace vq::kit
