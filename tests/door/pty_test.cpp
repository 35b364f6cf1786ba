// The door on a pseudo-terminal left in cooked mode, as hosts that run a
// door on standard I/O start it: the door must switch the terminal to raw
// mode itself and put it back on every way out.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "tests/support/door_process.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;

class PtyDoor {
 public:
  // With `stderr_on_pty`, standard error is the caller's pty as well, as on
  // hosts that run a door on a pty with all three descriptors on it.
  PtyDoor(const test::TempDir& dir, std::vector<std::string> args, bool stderr_on_pty = false) {
    termios cooked{};
    cfmakeraw(&cooked);  // start from something defined, then make it a normal cooked tty
    cooked.c_iflag = ICRNL | IXON | BRKINT;
    cooked.c_oflag = OPOST | ONLCR;
    cooked.c_lflag = ISIG | ICANON | ECHO | ECHOE | IEXTEN;
    cooked.c_cflag |= CS8 | CREAD;
    winsize ws{24, 80, 0, 0};
    EXPECT_EQ(openpty(&master_, &slave_, nullptr, &cooked, &ws), 0);
    tcgetattr(slave_, &original_);
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      ioctl(slave_, TIOCSCTTY, 0);
      dup2(slave_, 0);
      dup2(slave_, 1);
      if (stderr_on_pty) dup2(slave_, 2);
      ::close(master_);
      if (chdir(dir.path().c_str()) != 0) _exit(126);
      std::vector<char*> argv;
      static std::string binary = VQ_DOOR_BINARY;
      argv.push_back(binary.data());
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      setenv("TZ", "UTC", 1);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
  }
  ~PtyDoor() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
    ::close(slave_);
  }

  // Waits until `needle` has arrived `times` times.
  bool wait_for(const std::string& needle, int times = 1,
                std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (count(needle) < times) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        char buf[4096];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) output_.append(buf, static_cast<std::size_t>(n));
      }
    }
    return true;
  }
  int count(const std::string& needle) const {
    int n = 0;
    for (std::size_t at = output_.find(needle); at != std::string::npos;
         at = output_.find(needle, at + needle.size()))
      ++n;
    return n;
  }
  void send(const std::string& s) { ASSERT_EQ(write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  termios now() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }
  const termios& original() const { return original_; }
  int wait_exit() {
    int status = 0;
    for (int i = 0; i < 500; ++i) {
      wait_for("\x01never", 1, 10ms);  // keep draining so the door never blocks on output
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      }
    }
    return -1000;
  }
  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  termios original_{};
  std::string output_;
};

bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         a.c_cflag == b.c_cflag;
}

TEST(Pty, RawWhileRunningAndRestoredOnEveryWayOut) {
  struct Case {
    const char* what;
    int signal;          // 0: quit with the Q key
    int expected_exit;
  };
  const Case cases[] = {
      {"quit", 0, 40}, {"SIGTERM", SIGTERM, 1}, {"SIGHUP", SIGHUP, 1}, {"SIGINT", SIGINT, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    dir.write("BBS.TXT", "");
    dir.write("DOOR32.SYS", test::door32_sys(0, -1, "Pty Caller", 30));
    PtyDoor door(dir, {});
    ASSERT_TRUE(door.wait_for("\x1b[13;23H"));
    const termios running = door.now();
    EXPECT_EQ(running.c_lflag & (ECHO | ICANON | ISIG), 0u);
    EXPECT_EQ(running.c_iflag & ICRNL, 0u);
    EXPECT_EQ(running.c_oflag & OPOST, 0u);
    // No LF was turned into CR LF on the way out: the menu rows end in one CR LF.
    EXPECT_EQ(door.output().find("\r\r\n"), std::string::npos);
    if (c.signal == 0) {
      door.send("q");
    } else {
      kill(door.pid(), c.signal);
    }
    EXPECT_EQ(door.wait_exit(), c.expected_exit);
    EXPECT_TRUE(same_modes(door.now(), door.original()));
  }
}

// Someone trying the door by hand at a terminal, with no drop file: the
// critical error, then a hint at the two ways to a session.
TEST(Pty, ByHandWithoutADropFileTheErrorHintsAtLocalAndDropFile) {
  test::TempDir dir;
  dir.write("BBS.TXT", "");
  PtyDoor door(dir, {});
  EXPECT_EQ(door.wait_exit(), 0);
  const std::string& out = door.output();
  const std::size_t error = out.find("Critical Error");
  const std::size_t local = out.find("velloquard --local");
  const std::size_t dropfile = out.find("-d PATH");
  ASSERT_NE(error, std::string::npos) << out;
  EXPECT_NE(local, std::string::npos) << out;
  EXPECT_NE(dropfile, std::string::npos) << out;
  EXPECT_LT(error, local);
  EXPECT_LT(error, dropfile);
}

// The sysop's lines must not land in the middle of the caller's screen when
// the host put standard error on the caller's pty too.
TEST(Pty, StandardErrorOnTheCallersPtyStaysOffTheScreen) {
  test::TempDir dir;
  dir.write("DOOR32.SYS", test::door32_sys(0, -1, "Pty Caller", 30));
  PtyDoor door(dir, {}, true);  // no BBS.TXT: a line for the sysop
  EXPECT_EQ(door.wait_exit(), 40);
  EXPECT_NE(door.output().find("Cannot open"), std::string::npos) << door.output();
  EXPECT_EQ(door.output().find("velloquard:"), std::string::npos) << door.output();
}

TEST(Pty, EnterFromACookedTerminalEndsAField) {
  test::TempDir dir;
  dir.write("BBS.TXT", "");
  dir.write("DOOR32.SYS", test::door32_sys(0, -1, "Pty Caller", 30));
  PtyDoor door(dir, {});
  ASSERT_TRUE(door.wait_for("\x1b[13;23H"));
  door.send("A");
  ASSERT_TRUE(door.wait_for("\x1b[4;54H"));
  door.send("Pty Board\r555\r123\r4567\r");
  ASSERT_TRUE(door.wait_for("\x1b[12;67H"));
  door.send("yn");
  ASSERT_TRUE(door.wait_for("\x1b[0;1;34m\x1b[13;23H", 2));
  door.send("q");
  EXPECT_EQ(door.wait_exit(), 40);
  EXPECT_EQ(dir.read("BBS.TXT").substr(0, 38), "Pty Board                 555-123-4567");
}

}  // namespace
}  // namespace vq

namespace vq {
namespace {

// A serial line the host opened and left on descriptor 5 (DOOR32.SYS comm
// type 1); a pty stands in for the modem's port.
TEST(Pty, SerialLineFromDoor32) {
  test::TempDir dir;
  dir.write("BBS.TXT", "");
  dir.write("DOOR32.SYS", test::door32_sys(1, 5, "Modem Caller", 30));
  int master = -1;
  int line = -1;
  ASSERT_EQ(openpty(&master, &line, nullptr, nullptr, nullptr), 0);
  termios t{};
  tcgetattr(line, &t);
  t.c_cflag |= HUPCL;
  tcsetattr(line, TCSANOW, &t);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(line, 5);
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    static std::string binary = VQ_DOOR_BINARY;
    char* argv[] = {binary.data(), nullptr};
    execv(binary.c_str(), argv);
    _exit(127);
  }
  std::string seen;
  auto wait_for = [&](const std::string& needle, std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (seen.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
      }
    }
    return seen.find(needle) != std::string::npos;
  };
  EXPECT_TRUE(wait_for("\x1b[13;23H"));
  tcgetattr(line, &t);
  EXPECT_EQ(t.c_cflag & HUPCL, 0u);  // closing the port at exit keeps DTR up
  EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(t.c_lflag & (ECHO | ICANON), 0u);
  ASSERT_EQ(write(master, "q", 1), 1);
  int status = 0;
  for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) != pid; ++i)
    wait_for("\x01never", 20ms);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 40);
  ::close(master);
  ::close(line);
}

}  // namespace
}  // namespace vq
