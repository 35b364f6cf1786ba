// Starts the built door binary the way a BBS host does, with the caller on a
// socketpair, a TCP connection or a pseudo-terminal, and plays the caller's
// side (and the sysop's at a console): send keys, collect what the door
// sends, wait for it to end and report the exit status.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vq::test {

// A fresh folder under the system temp dir, removed with everything in it
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` to path()/name (binary, exactly as given) and returns its path.
  std::filesystem::path write(const std::string& name, std::string_view bytes) const;
  std::string read(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

// Both ends of a unix stream socketpair, closed on destruction (an end set
// to -1 beforehand is left alone): `door` for the kit, `peer` for the test.
struct SocketPair {
  SocketPair();
  ~SocketPair();
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
  int door = -1;
  int peer = -1;
};

// A DOOR32.SYS with CR LF endings: comm type, handle, user, minutes, emulation (1 = ANSI), node.
std::string door32_sys(int comm_type, int handle, const std::string& alias, int minutes,
                       int emulation = 1, int node = 1);

class DoorProcess {
 public:
  enum class Mode {
    stdio,   // caller on a socketpair that is the door's stdin and stdout
    socket,  // caller on a socketpair inherited as descriptor `fd_number`, stdin/stdout /dev/null
    tcp,     // as socket, but a real TCP connection over loopback
    pty,     // caller on a pty master; the slave is the door's stdin and stdout
             // (and stderr with `pty_stderr`) and its controlling terminal
    serial,  // caller on a pty master; the slave inherited as descriptor
             // `fd_number` (a serial port a host opened), stdin/stdout /dev/null
  };
  struct Options {
    Mode mode = Mode::stdio;
    int fd_number = 5;                      // for Mode::socket: the descriptor the door inherits
    std::filesystem::path cwd;              // working folder (where BBS.TXT is)
    std::vector<std::string> args;          // arguments after the program name
    std::vector<std::string> env;           // extra NAME=value entries (TZ=UTC is always set)
    std::optional<uid_t> user;              // run as this user (and group of the same number)
    std::optional<rlim_t> file_size_limit;  // RLIMIT_FSIZE, SIGXFSZ ignored: writes fail with EFBIG
    std::vector<std::string>
        wrapper;  // a program (absolute path) and options to run the door under
    std::filesystem::path stderr_file;  // when set: the door's standard error goes to this file
    // Put before the arguments unless empty. The harness plays a caller whose
    // terminal does not answer a cursor position request, so by default the
    // door is told the charset rather than left to wait for an answer.
    std::string charset = "cp437";

    // When set, this program (an absolute path) and its arguments run in
    // place of the door, `wrapper`, `charset` and `args`: a host's shell line.
    std::vector<std::string> command;
    // Modes::pty and serial: the terminal's modes at the start (the kernel's
    // defaults when unset) and its window size; the window size is the
    // console's as well.
    std::optional<termios> pty_modes;
    unsigned short rows = 24;
    unsigned short cols = 80;
    bool pty_stderr = false;  // Mode::pty: standard error on the caller's pty as well
    // Modes socket and tcp: standard input and output on a terminal of their
    // own (the sysop's console) instead of /dev/null; see console_send().
    bool console = false;
    // A socketpair the door inherits at this descriptor but must leave
    // alone; stray_bytes() tells what arrived on it.
    int stray_fd = -1;
    // The door (or `command`) in a process group of its own, killed as a
    // group: a shell and the door under it go together. Always so for a pty.
    bool own_group = false;
    // Just before exec, in this order: descriptors put on /dev/null, then
    // descriptors closed.
    std::vector<int> null_fds;
    std::vector<int> closed_fds;
  };

  explicit DoorProcess(const Options& options);
  ~DoorProcess();  // kills the door if it still runs
  DoorProcess(const DoorProcess&) = delete;
  DoorProcess& operator=(const DoorProcess&) = delete;

  void send(std::string_view bytes);
  // Reads what the door sends until `needle` has arrived in everything
  // received so far, or `timeout` passes. Returns whether it arrived.
  bool wait_for(std::string_view needle,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // As wait_for, until `needle` has arrived `times` times (not overlapping).
  bool wait_for_times(std::string_view needle, int times,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Reads until the door has sent nothing for `quiet` (or `timeout` passes).
  void settle(std::chrono::milliseconds quiet = std::chrono::milliseconds(150),
              std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Everything received so far, byte for byte (telnet bytes included).
  const std::string& output() const { return output_; }
  // Hands over everything received so far and forgets it (for long runs).
  std::string take_output() { return std::exchange(output_, {}); }
  // Closes the caller's end: a hang-up.
  void hang_up();
  // Waits for the door to end (reading and keeping what it still sends);
  // returns its exit code, or -signal when killed by a signal, or -1000 on timeout.
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  pid_t pid() const { return pid_; }

  // Modes pty and serial: the terminal's modes now, and as they were before
  // the door started.
  termios pty_modes() const;
  const termios& pty_modes_before() const { return pty_modes_before_; }

  // With Options::console: the sysop's keys, and what the console shows.
  void console_send(std::string_view bytes);
  bool console_wait_for(std::string_view needle,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  const std::string& console_output() const { return console_output_; }

  // With Options::stray_fd: what arrived on that socket so far.
  std::string stray_bytes() const;

 private:
  void pump(std::chrono::milliseconds wait);
  void kill_door();
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  bool group_ = false;  // pid_ leads a process group of its own
  int fd_ = -1;         // the caller's end
  bool caller_is_pty_ = false;
  int pty_slave_ = -1;  // kept open for its modes, and so that the master never hangs up
  termios pty_modes_before_{};
  int console_ = -1;  // the console's master
  int console_slave_ = -1;
  std::string console_output_;
  int stray_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string output_;
};

}  // namespace vq::test
