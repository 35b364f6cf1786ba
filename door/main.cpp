// velloquard: the BBS list door. The door reads its whole command line
// (door/options.cpp) and hands the kit what concerns it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "door/run.hpp"

int main(int argc, char** argv) {
  // A host may start us with standard input, output or error closed. The
  // next descriptors opened (the signal pipe, the list) would then take
  // their numbers and be mistaken for the caller or written to as one.
  // /dev/null in their place: a caller who is not there reads as a hang-up.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd < 0) return 1;  // nothing sound to run on
    if (null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
  vq::kit::SystemPoller poller;
  return vq::door::run_door(std::vector<std::string>(argv, argv + argc), poller);
}
