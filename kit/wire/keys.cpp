#include "kit/keys.hpp"

#include <cstddef>

namespace vq::kit {

namespace {

constexpr unsigned char kNul = 0;
constexpr unsigned char kLf = 10;
constexpr unsigned char kCr = 13;
constexpr unsigned char kEsc = 27;

// No key a terminal sends comes near this; anything longer is noise, and
// bounding it keeps a flood of parameter bytes from growing the buffer.
constexpr std::size_t kMaxSequence = 32;

bool is_csi_final(unsigned char b) { return b >= 0x40 && b <= 0x7E; }
bool is_csi_middle(unsigned char b) { return b >= 0x20 && b <= 0x3F; }
// What may follow ESC O: one printable character.
bool is_ss3_final(unsigned char b) { return b >= 0x20 && b <= 0x7E; }

KeyEvent key(unsigned char b) { return KeyEvent{KeyEvent::Kind::key, b, {}}; }

}  // namespace

void KeyDecoder::feed(unsigned char b, Millis now, std::deque<KeyEvent>& out) {
  // A byte that comes after the wait cannot belong to what was pending,
  // whether or not the caller got round to calling expire() in time.
  expire(now, out);

  switch (state_) {
    case State::after_cr:
      state_ = State::normal;
      // Terminals send Enter as CR LF or CR NUL: the second byte is part of
      // the same key.
      if (b == kLf || b == kNul) return;
      break;

    case State::esc:
      if (b == '[') {
        state_ = State::csi;
        seq_.push_back(static_cast<char>(b));
        esc_since_ = now;
        return;
      }
      if (b == 'O') {
        state_ = State::ss3;
        seq_.push_back(static_cast<char>(b));
        esc_since_ = now;
        return;
      }
      if (b == kEsc) {
        // The first ESC was a key; this one may start a sequence.
        out.push_back(key(kEsc));
        seq_.assign(1, static_cast<char>(kEsc));
        esc_since_ = now;
        return;
      }
      seq_.clear();
      out.push_back(KeyEvent{KeyEvent::Kind::alt, b, {}});
      // Alt+Enter is still one Enter: its LF or NUL must not make a second.
      state_ = b == kCr ? State::after_cr : State::normal;
      return;

    case State::csi:
      if (is_csi_final(b)) {
        state_ = State::normal;
        if (seq_.size() < kMaxSequence) {
          seq_.push_back(static_cast<char>(b));
          out.push_back(KeyEvent{KeyEvent::Kind::sequence, 0, std::move(seq_)});
        }
        seq_.clear();
        return;
      }
      if (is_csi_middle(b)) {
        // One byte past the limit marks the sequence as too long; after that
        // the bytes are only counted out until the final byte.
        if (seq_.size() <= kMaxSequence) seq_.push_back(static_cast<char>(b));
        esc_since_ = now;
        return;
      }
      // Not part of any sequence: the sequence was cut short and this byte
      // is typed input in its own right.
      state_ = State::normal;
      seq_.clear();
      break;

    case State::ss3:
      state_ = State::normal;
      if (is_ss3_final(b)) {
        seq_.push_back(static_cast<char>(b));
        out.push_back(KeyEvent{KeyEvent::Kind::sequence, 0, std::move(seq_)});
        seq_.clear();
        return;
      }
      // Cut short, as for a CSI above.
      seq_.clear();
      break;

    case State::normal:
      break;
  }

  // Normal input.
  switch (b) {
    case kCr:
      out.push_back(key(kCr));
      state_ = State::after_cr;
      break;
    case kLf:
      // Some clients end a line with a bare LF.
      out.push_back(key(kCr));
      break;
    case kEsc:
      state_ = State::esc;
      seq_.assign(1, static_cast<char>(kEsc));
      esc_since_ = now;
      break;
    default:
      out.push_back(key(b));
      break;
  }
}

void KeyDecoder::expire(Millis now, std::deque<KeyEvent>& out) {
  const std::optional<Millis> due = deadline();
  if (!due || now < *due) return;
  if (state_ == State::esc) out.push_back(key(kEsc));
  // A sequence cut short is dropped: half an arrow key means nothing.
  state_ = State::normal;
  seq_.clear();
}

std::optional<Millis> KeyDecoder::deadline() const {
  switch (state_) {
    case State::esc:
    case State::csi:
    case State::ss3:
      return esc_since_ + kEscWait;
    case State::normal:
    case State::after_cr:
      break;
  }
  return std::nullopt;
}

}  // namespace vq::kit
