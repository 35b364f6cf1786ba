// Starts the built door binary the way a BBS host does, with the caller on a
// socketpair, and plays the caller's side: send keys, collect what the door
// sends, wait for it to end and report the exit status.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/types.h>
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
  };
  struct Options {
    Mode mode = Mode::stdio;
    int fd_number = 5;                 // for Mode::socket: the descriptor the door inherits
    std::filesystem::path cwd;         // working folder (where BBS.TXT is)
    std::vector<std::string> args;     // arguments after the program name
    std::vector<std::string> env;      // extra NAME=value entries (TZ=UTC is always set)
    std::optional<uid_t> user;         // run as this user (and group of the same number)
    std::optional<rlim_t> file_size_limit;  // RLIMIT_FSIZE, SIGXFSZ ignored: writes fail with EFBIG
    std::vector<std::string> wrapper;  // a program (absolute path) and options to run the door under
    std::filesystem::path stderr_file;  // when set: the door's standard error goes to this file
    // Put before the arguments unless empty. The harness plays a caller whose
    // terminal does not answer a cursor position request, so by default the
    // door is told the charset rather than left to wait for an answer.
    std::string charset = "cp437";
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

 private:
  void pump(std::chrono::milliseconds wait);
  pid_t pid_ = -1;
  int fd_ = -1;  // the caller's end
  bool exited_ = false;
  int status_ = 0;
  std::string output_;
};

}  // namespace vq::test
