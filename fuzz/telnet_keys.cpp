// The caller's byte stream as the kit takes it: through the telnet filter
// (cut into reads at places the input chooses) and the key decoder, with
// time passing between reads so that lone escapes expire.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <span>
#include <string>

#include "kit/keys.hpp"
#include "kit/telnet.hpp"

using namespace vq::kit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets the read size (1 to 64 bytes), the rest is the wire.
  const std::size_t step = data[0] % 64 + 1;
  const std::span<const unsigned char> wire(data + 1, size - 1);

  TelnetFilter telnet;
  KeyDecoder keys;
  std::deque<KeyEvent> events;
  std::string out;
  Millis now = 0;
  for (std::size_t at = 0; at < wire.size(); at += step) {
    std::string keyed;
    std::string reply;
    telnet.receive(wire.subspan(at, std::min(step, wire.size() - at)), keyed, reply);
    // The filter only ever drops or un-doubles bytes.
    if (keyed.size() > step) std::abort();
    for (const unsigned char c : keyed) keys.feed(c, now, events);
    now += (wire[at] & 1) ? KeyDecoder::kEscWait : 1;
    keys.expire(now, events);
    // What goes back out to the caller is telnet-safe.
    telnet.send(std::span(reinterpret_cast<const unsigned char*>(keyed.data()), keyed.size()), out);
    out.clear();
  }
  keys.expire(now + KeyDecoder::kEscWait, events);
  if (keys.deadline()) std::abort();  // nothing may stay pending forever
  for (const KeyEvent& e : events) {
    if (e.kind == KeyEvent::Kind::sequence && (e.text.empty() || e.text[0] != '\x1b')) std::abort();
  }
  return 0;
}
