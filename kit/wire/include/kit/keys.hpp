// The key decoder: turns the caller's byte stream into keys. Pure: the time
// is passed in, so a test drives it with a fake clock.
#pragma once

#include <deque>
#include <optional>
#include <string>

#include "kit/millis.hpp"

namespace vq::kit {

struct KeyEvent {
  enum class Kind {
    key,  // one byte for the door
    alt,  // ESC followed at once by a byte that starts no sequence (Alt+key on a local console)
    sequence,  // a whole ESC [ ... final or ESC O x sequence (arrows, function keys)
  };
  Kind kind = Kind::key;
  unsigned char byte = 0;  // the key, or the byte after ESC for alt
  std::string text;        // the whole sequence, ESC included, for `sequence`
};

class KeyDecoder {
 public:
  // How long a lone ESC waits for the rest of a sequence before it is
  // delivered as a key of its own.
  static constexpr Millis kEscWait = 100;

  // Feeds one byte received at `now`; complete events are appended to `out`.
  // Enter folding: CR LF and CR NUL give one CR; a lone LF gives CR too.
  void feed(unsigned char b, Millis now, std::deque<KeyEvent>& out);

  // Delivers what waited long enough (a lone ESC becomes a key; a sequence
  // cut short is dropped).
  void expire(Millis now, std::deque<KeyEvent>& out);

  // When expire() next has something to do; none when nothing is pending.
  std::optional<Millis> deadline() const;

 private:
  enum class State { normal, after_cr, esc, csi, ss3 };
  State state_ = State::normal;
  Millis esc_since_ = 0;
  std::string seq_;
};

}  // namespace vq::kit
