// The caller's byte stream as the kit takes it: through the telnet filter
// (cut into reads at places the input chooses) and the key decoder, with
// time passing between reads so that lone escapes expire. Each stage is
// checked against what it promises, so a fault shows as an abort rather
// than only as a crash:
// - a wire without IAC is all data, byte for byte, and needs no reply;
// - data never holds more 0xFF bytes than the wire's IAC IAC pairs give;
// - every reply is a telnet command (starts with IAC);
// - what the door sends back, escaped and read by a second filter, is the
//   same data again and asks for no reply;
// - without ESC in the data, the keys are the data with Enter folded
//   (CR LF, CR NUL and a lone LF are one CR), in order;
// - every sequence starts with ESC, and nothing stays pending forever.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <span>
#include <string>

#include "kit/keys.hpp"
#include "kit/telnet.hpp"

using namespace vq::kit;

namespace {

constexpr unsigned char kIac = 0xFF;

std::span<const unsigned char> bytes_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The keys a stream without ESC gives: Enter folding and nothing else.
std::string expected_keys(const std::string& data) {
  std::string keys;
  bool after_cr = false;
  for (const char c : data) {
    if (after_cr && (c == '\n' || c == '\0')) {
      after_cr = false;
      continue;
    }
    after_cr = c == '\r';
    keys.push_back(c == '\n' ? '\r' : c);
  }
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets the read size (1 to 64 bytes), the rest is the wire.
  const std::size_t step = data[0] % 64 + 1;
  const std::span<const unsigned char> wire(data + 1, size - 1);

  TelnetFilter telnet;
  KeyDecoder keys;
  std::deque<KeyEvent> events;
  std::string all_keyed;
  std::string all_replies;
  Millis now = 0;
  for (std::size_t at = 0; at < wire.size(); at += step) {
    std::string keyed;
    std::string reply;
    telnet.receive(wire.subspan(at, std::min(step, wire.size() - at)), keyed, reply);
    // The filter only ever drops or un-doubles bytes.
    if (keyed.size() > step) std::abort();
    if (!reply.empty() && static_cast<unsigned char>(reply[0]) != kIac) std::abort();
    all_keyed += keyed;
    all_replies += reply;
    for (const unsigned char c : keyed) keys.feed(c, now, events);
    now += (wire[at] & 1) ? KeyDecoder::kEscWait : 1;
    keys.expire(now, events);

    // What goes back out to the caller is telnet-safe: every 0xFF doubled,
    // and another filter reads exactly the data back, with nothing to answer.
    std::string out;
    telnet.send(bytes_of(keyed), out);
    if (out.size() != keyed.size() + static_cast<std::size_t>(std::ranges::count(keyed, '\xff')))
      std::abort();
    TelnetFilter peer;
    std::string back;
    std::string peer_reply;
    peer.receive(bytes_of(out), back, peer_reply);
    if (back != keyed || !peer_reply.empty()) std::abort();
  }
  keys.expire(now + KeyDecoder::kEscWait, events);
  if (keys.deadline()) std::abort();  // nothing may stay pending forever

  const auto wire_iacs = static_cast<std::size_t>(std::ranges::count(wire, kIac));
  if (wire_iacs == 0 &&
      (all_keyed != std::string(wire.begin(), wire.end()) || !all_replies.empty()))
    std::abort();
  if (2 * static_cast<std::size_t>(std::ranges::count(all_keyed, '\xff')) > wire_iacs) std::abort();

  for (const KeyEvent& e : events) {
    if (e.kind == KeyEvent::Kind::sequence && (e.text.empty() || e.text[0] != '\x1b')) std::abort();
  }
  if (all_keyed.find('\x1b') == std::string::npos) {
    std::string got;
    for (const KeyEvent& e : events) {
      if (e.kind != KeyEvent::Kind::key) std::abort();
      got.push_back(static_cast<char>(e.byte));
    }
    if (got != expected_keys(all_keyed)) std::abort();
  }
  return 0;
}
