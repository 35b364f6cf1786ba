/*
 * Starts the door binary in a child process and plays the other side of its line from the test.
 * The constructor builds argv and the environment, opens the caller's end (socketpair, loopback
 * TCP or pty) plus an optional console pty and stray socket, forks, and in the child moves each
 * descriptor into place before execve. Everything the door sends is read by pump(), which polls
 * the caller's end and the console and appends to output_ and console_output_. send, console_send,
 * the wait_ methods and settle all drive pump(). wait_exit reaps the child, and the destructor
 * kills and reaps a child that is still running.
 */
#include "tests/support/door_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

#ifndef VQ_DOOR_BINARY
#error "VQ_DOOR_BINARY must name the door binary the tests start"
#endif

// The process's own environment, copied by child_environment before any extra entries are applied.
extern char** environ;

namespace vq::test {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Reads errno when it throws, so it must run straight after the failing call, before anything else
// can change errno.
[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Rounds up so that a wait of 1.2 ms becomes 2 ms rather than a zero-timeout poll that would spin.
// Negative waits clamp to 0, because a negative poll timeout means wait forever, and very large
// waits clamp to INT_MAX.
int poll_timeout(Clock::duration d) {
  const auto ms = std::chrono::ceil<milliseconds>(d).count();
  return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, INT_MAX));
}

// Only async-signal-safe calls are allowed between fork and exec.
void child_fail(const char* what) {
  // sizeof counts the terminating null, hence the - 1 when writing. The exit status 127 is what
  // wait_exit later reports for a child that failed before exec.
  const char prefix[] = "door_process: ";
  (void)!::write(2, prefix, sizeof prefix - 1);
  (void)!::write(2, what, std::strlen(what));
  (void)!::write(2, "\n", 1);
  ::_exit(127);
}

// Closes the inclusive range [first, last]. Without close_range the loop stops at the descriptor
// limit, capped at 65536, so a last of ~0U does not loop over four billion numbers.
void close_from(unsigned first, unsigned last) {
  if (first > last) return;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  if (::close_range(first, last, 0) == 0) return;
#endif
  // sysconf returns -1 when the limit is indeterminate, and the 65536 cap then applies.
  const long max = ::sysconf(_SC_OPEN_MAX);
  const unsigned limit = static_cast<unsigned>(max > 0 && max < 65536 ? max : 65536);
  for (unsigned fd = first; fd <= last && fd < limit; ++fd) ::close(static_cast<int>(fd));
}

// The environment the door starts with: ours, then TZ=UTC, then the extra
// entries, a later entry for a name replacing an earlier one. Built before
// fork so that the child does not allocate.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  auto put = [&env](const std::string& entry) {
    // The name keeps its '=', so "TZ=UTC" gives "TZ=", which matches "TZ=..." but not "TZDIR=...".
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&name](const std::string& e) { return e.starts_with(name); });
    env.push_back(entry);
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  // Put after our own environment and before the extra entries, so that a test's own TZ entry
  // still wins.
  put("TZ=UTC");
  for (const std::string& entry : extra) {
    // Without this check, find would return npos, npos + 1 would wrap to 0, the name would be
    // empty and put would erase every entry.
    if (entry.find('=') == std::string::npos) {
      throw std::invalid_argument("environment entry without '=': " + entry);
    }
    put(entry);
  }
  return env;
}

// The pointers point into each string's buffer, so they stay valid only while `strings` lives
// unchanged. The trailing nullptr ends the array as execve expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- TempDir

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::filesystem::path base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  std::string pattern = (base / "velloquard-test-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in `pattern` in place and creates the directory, so path_ takes
  // the final name.
  if (::mkdtemp(pattern.data()) == nullptr) throw_errno("mkdtemp " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Uses the error_code overload so the destructor never throws, even when the folder is already
  // gone.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, std::string_view bytes) const {
  const std::filesystem::path file = path_ / name;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes, so a failed write also shows in the stream state checked next.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + file.string());
  return file;
}

std::string TempDir::read(const std::string& name) const {
  const std::filesystem::path file = path_ / name;
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Eleven lines, each ending CR LF, in this order: comm type, handle, a fixed 38400, the board
// name, user record, real name, alias, security level, minutes, emulation and node.
std::string door32_sys(int comm_type, int handle, const std::string& alias, int minutes,
                       int emulation, int node) {
  std::ostringstream out;
  // A generic lambda, so numbers and strings go through the same line writer.
  auto line = [&out](const auto& value) { out << value << "\r\n"; };
  line(comm_type);
  line(handle);
  line(38400);
  line("Velloquard Test BBS");
  line(1);      // user record
  line(alias);  // real name
  line(alias);
  line(50);  // security level
  line(minutes);
  line(emulation);
  line(node);
  return out.str();
}

// ---------------------------------------------------------------- DoorProcess

namespace {

// A connected pair of TCP sockets over loopback: [0] the caller's, [1] the door's.
void tcp_pair(int ends[2]) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) throw_errno("socket");
  // Zeroed, so sin_port is 0 and bind takes a free port. getsockname then reads the chosen port
  // back into addr for connect.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listener);
    throw_errno("listen");
  }
  ends[0] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // With a backlog of 1, connect completes before accept is called, so one thread can build both
  // ends.
  if (ends[0] < 0 || ::connect(ends[0], reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(listener);
    throw_errno("connect");
  }
  ends[1] = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  if (ends[1] < 0) throw_errno("accept");
  // Sets TCP_NODELAY on the caller's end so that single keystrokes go out at once instead of
  // waiting to be batched.
  const int one = 1;
  ::setsockopt(ends[0], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

SocketPair::SocketPair() {
  int fds[2];
  // Created without close-on-exec, unlike the pairs DoorProcess opens.
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw_errno("socketpair");
  door = fds[0];
  peer = fds[1];
}

SocketPair::~SocketPair() {
  if (door >= 0) ::close(door);
  if (peer >= 0) ::close(peer);
}

namespace {

// Every descriptor from 3 up is closed but those in `keep`.
void close_all_but(std::vector<int> keep) {
  // Sorted so the gaps between kept descriptors can be closed range by range. With keep {5, 9}, it
  // closes 3–4, then 6–8, then 10 upward.
  std::sort(keep.begin(), keep.end());
  unsigned next = 3;
  for (const int fd : keep) {
    // Descriptors 0 to 2 always stay open, and a duplicate entry is skipped because it is below
    // `next`.
    if (fd < 3 || static_cast<unsigned>(fd) < next) continue;
    close_from(next, static_cast<unsigned>(fd) - 1);
    next = static_cast<unsigned>(fd) + 1;
  }
  close_from(next, ~0U);
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) throw_errno("fcntl");
}

// Reads what is there now; false at the end of the stream (or an error).
bool read_available(int fd, std::string& out) {
  // Needs a non-blocking descriptor, since it reads until read would block. It returns true only
  // on EAGAIN, and false on end of stream (n == 0) or any other error.
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Resets to -1, so Cleanup, the destructor and pump can each call it without closing a number
// twice.
void close_if_open(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

DoorProcess::DoorProcess(const Options& options) {
  // on_pty covers pty and serial, while inherits_fd covers socket, tcp and serial, the modes where
  // the line goes to fd_number.
  const bool on_pty = options.mode == Mode::pty || options.mode == Mode::serial;
  const bool inherits_fd = options.mode != Mode::stdio && options.mode != Mode::pty;
  // Descriptors 0 to 2 are reserved for the door's stdin, stdout and stderr, which the child sets
  // up itself.
  if (inherits_fd && options.fd_number < 3) {
    throw std::invalid_argument("the inherited socket must be descriptor 3 or above");
  }
  if (options.console && options.mode != Mode::socket && options.mode != Mode::tcp) {
    throw std::invalid_argument("a console goes with Mode::socket or Mode::tcp");
  }
  if (options.stray_fd >= 0 &&
      (options.stray_fd < 3 || (inherits_fd && options.stray_fd == options.fd_number))) {
    throw std::invalid_argument("the stray socket needs a descriptor of its own, 3 or above");
  }

  // execve does not search PATH, so the first element of `command` or `wrapper` must be a path the
  // kernel can open.
  std::vector<std::string> argv_strings;
  if (!options.command.empty()) {
    argv_strings = options.command;
  } else {
    argv_strings = options.wrapper;
    argv_strings.push_back(VQ_DOOR_BINARY);
    // Before the test's own arguments, so that a --utf8 or --charset there wins.
    if (!options.charset.empty()) argv_strings.push_back("--charset=" + options.charset);
    argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  }
  // argv, envp and cwd are all built before fork, so the child only uses memory that already
  // exists.
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<std::string> env_strings = child_environment(options.env);
  std::vector<char*> envp = pointers(env_strings);
  const std::string cwd = options.cwd.string();
  std::vector<int> keep;
  if (inherits_fd) keep.push_back(options.fd_number);
  if (options.stray_fd >= 0) keep.push_back(options.stray_fd);

  // Everything opened here is closed again should a later step throw: a
  // throwing constructor gets no destructor call.
  int door = -1;
  int stray_door = -1;
  // Stays armed through every step that can throw, and is disarmed only in the parent after a
  // successful fork.
  struct Cleanup {
    DoorProcess& self;
    int& door;
    int& stray_door;
    bool armed = true;
    ~Cleanup() {
      if (!armed) return;
      close_if_open(door);
      close_if_open(stray_door);
      close_if_open(self.fd_);
      close_if_open(self.pty_slave_);
      close_if_open(self.console_);
      close_if_open(self.console_slave_);
      close_if_open(self.stray_);
    }
  } cleanup{*this, door, stray_door};

  // The same window size is given to the caller's pty and to the console.
  winsize ws{options.rows, options.cols, 0, 0};
  if (on_pty) {
    int master = -1;
    // A null termios lets openpty keep the kernel's default modes.
    const termios* modes = options.pty_modes ? &*options.pty_modes : nullptr;
    if (::openpty(&master, &pty_slave_, nullptr, modes, &ws) != 0) throw_errno("openpty");
    fd_ = master;
    caller_is_pty_ = true;
    // Saved before the door runs, for pty_modes_before().
    if (::tcgetattr(pty_slave_, &pty_modes_before_) != 0) throw_errno("tcgetattr");
  } else {
    int ends[2];
    if (options.mode == Mode::tcp) {
      tcp_pair(ends);
    } else if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      throw_errno("socketpair");
    }
    fd_ = ends[0];
    door = ends[1];
  }
  if (options.console && ::openpty(&console_, &console_slave_, nullptr, nullptr, &ws) != 0) {
    throw_errno("openpty");
  }
  if (options.stray_fd >= 0) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw_errno("socketpair");
    stray_ = ends[0];
    stray_door = ends[1];
  }
  // Both must be non-blocking for read_available and for the EAGAIN path in send.
  set_nonblocking(fd_);
  if (console_ >= 0) set_nonblocking(console_);
  // Matches the child's branches: pty and console both call setsid, which starts a new process
  // group, and own_group calls setpgid.
  group_ = options.mode == Mode::pty || options.console || options.own_group;

  const int door_end = on_pty ? pty_slave_ : door;

  pid_ = ::fork();
  if (pid_ < 0) throw_errno("fork");

  // The signal mask and ignored dispositions survive exec, so the door is given an empty mask and
  // the default SIGPIPE.
  if (pid_ == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);

    // Everything the door is given moves above any descriptor it is given
    // at, so that no dup2 below lands on one still needed.
    const int line = ::fcntl(door_end, F_DUPFD_CLOEXEC, 100);
    const int console = console_slave_ >= 0 ? ::fcntl(console_slave_, F_DUPFD_CLOEXEC, 100) : -1;
    const int stray = stray_door >= 0 ? ::fcntl(stray_door, F_DUPFD_CLOEXEC, 100) : -1;
    // Any failure here ends the child with status 127.
    if (line < 0 || (console_slave_ >= 0 && console < 0) || (stray_door >= 0 && stray < 0))
      child_fail("fcntl failed");

    // setsid must come first: TIOCSCTTY only works for a session leader without a controlling
    // terminal.
    if (options.mode == Mode::pty) {
      // A session of its own with the pty as its controlling terminal, as a
      // host's login gives it: a hang-up on the pty reaches the door.
      if (::setsid() < 0 || ::ioctl(line, TIOCSCTTY, 0) != 0) child_fail("no controlling tty");
    } else if (options.console) {
      // The console is a terminal, but not the door's controlling one.
      if (::setsid() < 0) child_fail("setsid failed");
    } else if (options.own_group && ::setpgid(0, 0) != 0) {
      child_fail("setpgid failed");
    }

    // Opened before chdir and before any change of user, so a relative path resolves against the
    // test's folder with the test's rights.
    if (!options.stderr_file.empty()) {
      const int err_fd = ::open(options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err_fd < 0 || ::dup2(err_fd, 2) < 0) child_fail("cannot open the stderr file");
      if (err_fd != 2) ::close(err_fd);
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) child_fail("chdir failed");
    if (options.file_size_limit) {
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      ::sigaction(SIGXFSZ, &ign, nullptr);  // an ignored signal stays ignored across exec
      // The soft and hard limits are set alike, so the door cannot raise its own limit.
      const rlimit lim{*options.file_size_limit, *options.file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) child_fail("setrlimit failed");
    }
    // setgroups and setgid come before setuid, because once the user is changed the right to
    // change groups is usually lost.
    if (options.user) {
      const gid_t group = static_cast<gid_t>(*options.user);
      if (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(*options.user) != 0)
        child_fail("cannot change user");
    }

    // dup2 leaves close-on-exec off on the copy (the copies here never land
    // on their source, which sits at 100 or above).
    if (options.mode == Mode::stdio || options.mode == Mode::pty) {
      // stderr stays as the test's unless pty_stderr is set.
      if (::dup2(line, 0) < 0 || ::dup2(line, 1) < 0) child_fail("dup2 failed");
      if (options.pty_stderr && ::dup2(line, 2) < 0) child_fail("dup2 failed");
    } else {
      if (::dup2(line, options.fd_number) < 0) child_fail("dup2 failed");
      // The /dev/null descriptor is close-on-exec, so only its copies on 0 and 1 reach the door.
      const int terminal = console >= 0 ? console : ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (terminal < 0) child_fail("cannot open /dev/null");
      if (::dup2(terminal, 0) < 0 || ::dup2(terminal, 1) < 0) child_fail("dup2 failed");
    }
    if (stray >= 0 && ::dup2(stray, options.stray_fd) < 0) child_fail("dup2 failed");
    // Each listed descriptor gets a fresh /dev/null opened for reading and writing.
    for (const int fd : options.null_fds) {
      const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null_fd < 0 || ::dup2(null_fd, fd) < 0) child_fail("cannot open /dev/null");
    }
    // Also closes the copies at 100 and above, since none of them is in keep.
    close_all_but(keep);
    // Runs last, so it can close even a descriptor set up above.
    for (const int fd : options.closed_fds) ::close(fd);

    ::execve(argv[0], argv.data(), envp.data());
    child_fail("exec failed");
  }

  // The child holds its own copies now. Closing the parent's copy of the door's end lets the
  // caller's end see end of stream once the door exits. pty_slave_ stays open here.
  cleanup.armed = false;
  if (!on_pty) ::close(door);
  if (stray_door >= 0) ::close(stray_door);
}

// Sends SIGKILL to the whole group when there is one. It falls back to the single process when
// there is no group or the group kill fails.
void DoorProcess::kill_door() {
  // The door's group, should the door have gone and left a child behind.
  if (!group_ || ::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
}

DoorProcess::~DoorProcess() {
  if (pid_ > 0 && !exited_) {
    kill_door();
    // Reaps the child so it does not remain a zombie, and retries if a signal interrupts the wait.
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
  }
  close_if_open(fd_);
  close_if_open(pty_slave_);
  close_if_open(console_);
  close_if_open(console_slave_);
  close_if_open(stray_);
}

void DoorProcess::send(std::string_view bytes) {
  // Keys for a door that has gone are lost, as they are for a real caller.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  // pump may close fd_ on end of stream, and that ends this loop with the rest of the bytes
  // dropped.
  while (!bytes.empty() && fd_ >= 0) {
    const ssize_t n = caller_is_pty_ ? ::write(fd_, bytes.data(), bytes.size())
                                     : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Clock::now() >= deadline) {
        throw std::runtime_error("the door has not read its input for 5 seconds");
      }
      // Read while waiting, or a door that is itself blocked writing to us
      // would never drain its input.
      pollfd p{fd_, POLLIN | POLLOUT, 0};
      // Waits at most 50 ms, then reads whatever is already there without waiting.
      if (::poll(&p, 1, 50) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        pump(milliseconds(0));
      }
      continue;
    }
    return;  // EPIPE, ECONNRESET: the door has closed its end
  }
}

void DoorProcess::console_send(std::string_view bytes) {
  if (console_ < 0) throw std::logic_error("no console: set Options::console");
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  // A zero-length write or EINTR/EAGAIN falls through to the deadline check, then pumps for 10 ms
  // before retrying.
  while (!bytes.empty()) {
    const ssize_t n = ::write(console_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      throw_errno("console write");
    } else if (Clock::now() >= deadline) {
      throw std::runtime_error("the door has not read its console for 5 seconds");
    } else {
      pump(milliseconds(10));
    }
  }
}

std::string DoorProcess::stray_bytes() const {
  std::string out;
  char buf[256];
  ssize_t n;
  // MSG_DONTWAIT keeps it from blocking. What it receives is consumed, so a later call returns
  // only bytes that arrived since.
  while (stray_ >= 0 && (n = ::recv(stray_, buf, sizeof buf, MSG_DONTWAIT)) > 0)
    out.append(buf, static_cast<size_t>(n));
  return out;
}

termios DoorProcess::pty_modes() const {
  termios t{};
  // Reports the slave's current modes, which the door may have changed.
  if (pty_slave_ < 0 || ::tcgetattr(pty_slave_, &t) != 0) throw std::logic_error("no pty");
  return t;
}

void DoorProcess::pump(std::chrono::milliseconds wait) {
  // poll ignores entries with a negative descriptor, so one closed end is fine in the same array.
  pollfd p[2] = {{fd_, POLLIN, 0}, {console_, POLLIN, 0}};
  if (fd_ < 0 && console_ < 0) return;
  // A timeout or a poll error returns without reading anything.
  if (::poll(p, 2, poll_timeout(wait)) <= 0) return;
  if (fd_ >= 0 && !read_available(fd_, output_)) {
    // End of stream (or a reset): nothing more can arrive, and keeping the
    // descriptor would make every later poll return at once.
    close_if_open(fd_);
  }
  // The console's slave stays open here, so it never ends.
  if (console_ >= 0) read_available(console_, console_output_);
}

bool DoorProcess::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Checked before any pump, so a condition already met returns true at once.
    if (done()) return true;
    const auto now = Clock::now();
    // With both ends closed nothing more can arrive, so it gives up before the deadline.
    if (now >= deadline || (fd_ < 0 && console_ < 0)) return false;
    pump(std::chrono::ceil<milliseconds>(deadline - now));
  }
}

bool DoorProcess::wait_for(std::string_view needle, std::chrono::milliseconds timeout) {
  // Searches everything received since the last take_output, including bytes that arrived before
  // this call.
  return wait_until([&] { return output_.find(needle) != std::string::npos; }, timeout);
}

bool DoorProcess::wait_for_times(std::string_view needle, int times,
                                 std::chrono::milliseconds timeout) {
  if (needle.empty()) throw std::invalid_argument("wait_for_times needs a needle");
  return wait_until(
      [&] {
        int seen = 0;
        // Searches resume after each match, so with needle "aa" and output "aaa" the count is 1.
        for (size_t at = output_.find(needle); at != std::string::npos;
             at = output_.find(needle, at + needle.size()))
          ++seen;
        return seen >= times;
      },
      timeout);
}

bool DoorProcess::console_wait_for(std::string_view needle, std::chrono::milliseconds timeout) {
  if (console_ < 0) throw std::logic_error("no console: set Options::console");
  return wait_until([&] { return console_output_.find(needle) != std::string::npos; }, timeout);
}

void DoorProcess::settle(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto quiet_until = Clock::now() + quiet;
  for (;;) {
    const auto now = Clock::now();
    const auto until = std::min(quiet_until, deadline);
    // Also returns once the caller's end is closed, since no more output can come.
    if (now >= until || fd_ < 0) return;
    const size_t before = output_.size();
    pump(std::chrono::ceil<milliseconds>(until - now));
    // Any new byte restarts the quiet period. With quiet 150 ms, output at 100 ms moves the end to
    // 250 ms.
    if (output_.size() != before) quiet_until = Clock::now() + quiet;
  }
}

// A second call does nothing.
void DoorProcess::hang_up() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  // On a pty master shutdown returns an error that is ignored; closing the master is what hangs up
  // the line.
  fd_ = -1;
}

int DoorProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (!exited_) {
      // WNOHANG keeps the loop reading while it waits, so a door blocked writing to a full socket
      // can still finish.
      const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
      if (r == pid_) {
        exited_ = true;
      } else if (r < 0 && errno != EINTR) {
        throw_errno("waitpid");
      }
    }
    // Once the door has ended, what it sent last is still read up to the end
    // of the stream, unless something it left behind holds the socket open.
    // A pty never ends while its slave is open here: what the door wrote
    // before it ended is readable now.
    if (exited_ && caller_is_pty_) {
      pump(milliseconds(0));
      break;
    }
    // With a socket, it waits for end of stream after exit, so the door's last bytes are read.
    if (exited_ && fd_ < 0) break;
    const auto now = Clock::now();
    if (now >= deadline) {
      // Past the deadline after the door has ended, it reports the status even if a leftover
      // process keeps the socket open.
      if (exited_) break;
      kill_door();
      while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
      }
      exited_ = true;
      return -1000;
    }
    // The step is at most 20 ms, so waitpid is checked again at least that often.
    const auto step = std::min<Clock::duration>(deadline - now, milliseconds(20));
    if (fd_ >= 0 || console_ >= 0) {
      pump(std::chrono::ceil<milliseconds>(step));
    } else {
      ::poll(nullptr, 0, poll_timeout(step));
    }
  }
  if (console_ >= 0) read_available(console_, console_output_);
  // An exit code is returned as is, and death by a signal is returned negated, so SIGKILL gives
  // -9.
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) return -WTERMSIG(status_);
  return -1000;
}

}  // namespace vq::test
