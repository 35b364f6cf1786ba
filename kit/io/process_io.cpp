// The session's outside world on descriptors: one poll over the caller,
// the console and the signal pipe.
#include "kit/session_io.hpp"

namespace vq::kit {

// Builds one poll set over the caller's input, the console's input and the signal pipe, then
// reports which of the two channels became readable. The constructor gives each present channel
// the signal pipe as its wake descriptor. Both wait and sleep return early when a signal byte
// arrives.
ProcessIo::ProcessIo(Poller& poller, std::unique_ptr<FdChannel> caller,
                     std::unique_ptr<FdChannel> console, bool raw_stdin)
    : poller_(poller),
      raw_(raw_stdin ? 0 : -1),
      caller_(std::move(caller)),
      console_(std::move(console)) {
  for (FdChannel* c : {caller_.get(), console_.get()})
    if (c != nullptr) c->set_wake_fd(signals_.fd());
}

Ready ProcessIo::wait(Millis deadline) {
  pollfd fds[3];
  std::size_t count = 0;
  // Slots are packed, so a missing channel leaves no gap. For example, with no caller the console
  // is slot 0 and the signal pipe is slot 1.
  int caller_slot = -1;
  int console_slot = -1;
  if (caller_) {
    caller_slot = static_cast<int>(count);
    fds[count++] = {caller_->in_fd(), POLLIN, 0};
  }
  if (console_) {
    console_slot = static_cast<int>(count);
    fds[count++] = {console_->in_fd(), POLLIN, 0};
  }
  fds[count++] = {signals_.fd(), POLLIN, 0};
  Ready ready;
  // A timeout, a poll error or a signal on its own returns both flags false.
  if (poller_.poll(std::span(fds, count), deadline) <= 0) return ready;
  // Any revents counts, so a hang-up or an error also marks the channel ready for its read to see.
  ready.caller = caller_slot >= 0 && fds[caller_slot].revents != 0;
  ready.console = console_slot >= 0 && fds[console_slot].revents != 0;
  return ready;
}

void ProcessIo::sleep(Millis deadline) {
  pollfd p{signals_.fd(), POLLIN, 0};
  poller_.poll(std::span(&p, 1), deadline);
}

}  // namespace vq::kit
