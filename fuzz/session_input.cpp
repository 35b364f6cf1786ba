// The session core's whole input path, driven as the kit's loop drives it:
// the caller's bytes (telnet when the line carries it, the charset probe's
// answers while it waits for them, keys, the sysop's keys on a local line)
// and the console's, cut into reads where the input chooses, with time
// passing between them, and the door echoing every key it takes onto its
// screen. Checked, so that a fault shows as an abort rather than only as a
// crash:
// - the first ending holds: nothing fed after changes it;
// - the door never gets more keys than bytes came in;
// - telnet answers are telnet commands, and there are none without telnet;
// - on a telnet line, what goes to the caller reads back as plain data
//   through a second filter and asks for no answer;
// - the terminal is handed back once.
//
// Input: one byte of setup, then reads, each a header byte and its bytes:
// bit 7 the console's (else the caller's), bit 6 a long pause before it
// (else a few milliseconds), bits 0-5 the length less one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include "kit/charset_probe.hpp"
#include "kit/session_core.hpp"
#include "kit/telnet.hpp"

using namespace vq::kit;

namespace {

constexpr unsigned char kIac = 0xFF;
constexpr Millis kStart = 1'000'000;

std::span<const unsigned char> bytes_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

CoreSetup setup_from(std::uint8_t flags) {
  CoreSetup s;
  s.telnet = (flags & 0x01) != 0;
  s.utf8 = (flags & 0x02) != 0;
  s.local = (flags & 0x04) != 0;
  s.console = !s.local && (flags & 0x08) != 0;
  s.can_hang_up = (flags & 0x10) != 0;
  s.mode = (flags & 0x20) != 0 ? ScreenMode::plain : ScreenMode::ansi;
  s.status_rows = (flags & 0x80) != 0 ? 25 : 0;
  s.user_name = "Fuzz";
  s.location = "Here";
  s.node = 2;
  s.seconds_left = 600;
  return s;
}

// What the caller's side of the line gets, checked for telnet safety.
void check_caller_output(const CoreSetup& setup, const std::string& out) {
  if (!setup.telnet || out.empty()) return;
  TelnetFilter peer;
  std::string data;
  std::string reply;
  peer.receive(bytes_of(out), data, reply);
  if (!reply.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const CoreSetup setup = setup_from(data[0]);
  const bool probe = (data[0] & 0x40) != 0;
  const std::span<const unsigned char> input(data + 1, size - 1);

  Millis now = kStart;
  SessionCore core(setup, now);
  core.door_clear();
  core.door_text("Welcome\r\n");
  std::optional<Millis> probe_until;
  if (probe) {
    core.start_probe();
    probe_until = now + kProbeWait;
  }
  std::size_t fed = 0;
  std::size_t keys = 0;
  std::optional<Ending> first;

  std::size_t at = 0;
  while (at < input.size()) {
    const unsigned char header = input[at++];
    const std::size_t length = std::min<std::size_t>((header & 0x3F) + 1, input.size() - at);
    const auto read = input.subspan(at, length);
    at += length;
    now += (header & 0x40) != 0 ? 61'000 : 7;
    core.tick(now);
    if (header & 0x80) {
      core.feed_console(read, now);
    } else {
      core.feed_caller(read, now);
      const std::string reply = core.take_reply();
      if (!reply.empty() && (!setup.telnet || static_cast<unsigned char>(reply[0]) != kIac))
        std::abort();
    }
    fed += read.size();
    if (probe_until && (core.probe_answered() || now >= *probe_until || core.caller_gone())) {
      core.finish_probe();
      probe_until.reset();
    }
    if (!probe_until) {
      while (const auto key = core.take_key()) {
        ++keys;
        core.door_text(std::string(1, static_cast<char>(*key)));
      }
    }
    if (keys > fed) std::abort();
    if (core.take_flush_wanted() || core.status_due(now)) core.update_status(now);
    check_caller_output(setup, core.take_caller_output());
    (void)core.take_console_output();
    if (core.next_deadline(now) < now) std::abort();
    if (first && core.ending() != first) std::abort();
    if (core.ending()) {
      if (!first) first = core.ending();
      // The loop stops feeding here; whatever comes after changes nothing.
    }
  }
  if (probe_until) {
    // The caller said no more: the wait runs out.
    now = *probe_until;
    core.tick(now);
    core.finish_probe();
  }
  if (core.ending()) {
    if (first && core.ending() != first) std::abort();
    core.write_last_words(*core.ending());
  } else {
    core.caller_hung_up();
    if (!core.ending() && !core.caller_gone()) std::abort();
  }
  check_caller_output(setup, core.take_caller_output());
  (void)core.hand_back_terminal();
  const SessionCore::Handback again = core.hand_back_terminal();
  if (!again.caller.empty() || !again.console.empty()) std::abort();
  return 0;
}
