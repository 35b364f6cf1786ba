#include "tests/support/vt_screen.hpp"

#include <vterm.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "tests/support/cp437.hpp"

namespace vq::test {

namespace {

constexpr char kColourLetters[] = "krgybmcw";

void append_utf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The palette entry (0-15) closest to an RGB colour, for the rare colour that
// arrives as RGB or from the 256-colour cube rather than as one of the 16.
int nearest_palette_index(const VTermState* state, VTermColor rgb) {
  int best = 7;
  long best_distance = std::numeric_limits<long>::max();
  for (int i = 0; i < 16; ++i) {
    VTermColor entry;
    vterm_state_get_palette_color(state, i, &entry);
    vterm_state_convert_color_to_rgb(state, &entry);
    const long dr = long{entry.rgb.red} - rgb.rgb.red;
    const long dg = long{entry.rgb.green} - rgb.rgb.green;
    const long db = long{entry.rgb.blue} - rgb.rgb.blue;
    const long distance = dr * dr + dg * dg + db * db;
    if (distance < best_distance) {
      best_distance = distance;
      best = i;
    }
  }
  return best;
}

// Maps a cell colour to the 16-colour index a BBS terminal works with; the
// terminal's default colours are light grey on black.
int palette_index(const VTermState* state, VTermColor colour, bool foreground) {
  if (VTERM_COLOR_IS_DEFAULT_FG(&colour) || VTERM_COLOR_IS_DEFAULT_BG(&colour)) {
    return foreground ? 7 : 0;
  }
  if (VTERM_COLOR_IS_INDEXED(&colour) && colour.indexed.idx < 16) {
    return colour.indexed.idx;
  }
  vterm_state_convert_color_to_rgb(state, &colour);
  return nearest_palette_index(state, colour);
}

}  // namespace

VtScreen::VtScreen(int rows, int cols, FormFeed form_feed, Bytes bytes)
    : rows_(rows), cols_(cols), form_feed_(form_feed), bytes_(bytes) {
  vt_ = vterm_new(rows, cols);
  if (vt_ == nullptr) {
    throw std::runtime_error("vterm_new failed");
  }
  vterm_set_utf8(vt_, 1);
  // Answers to queries such as a cursor position report are kept for the
  // test that plays the terminal; a callback keeps libvterm's own output
  // buffer from filling up.
  vterm_output_set_callback(
      vt_,
      [](const char* out, size_t len, void* self) {
        static_cast<VtScreen*>(self)->answers_.append(out, len);
      },
      this);
  screen_ = vterm_obtain_screen(vt_);
  vterm_screen_enable_altscreen(screen_, 0);
  // Bold stays an attribute instead of shifting the colour to 8-15, so a
  // bold colour reads back as its base index plus the bold flag.
  vterm_state_set_bold_highbright(vterm_obtain_state(vt_), 0);
  vterm_screen_reset(screen_, 1);
}

VtScreen::~VtScreen() { vterm_free(vt_); }

void VtScreen::feed(std::string_view bytes) {
  // libvterm itself takes a form feed as a line feed, as xterm does.
  std::string utf8;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    utf8 += bytes_ == Bytes::cp437 ? cp437_glyph(c) : std::string_view(&ch, 1);
    if (c == '\f' && form_feed_ == FormFeed::clears) utf8 += "\x1b[2J\x1b[H";
  }
  vterm_input_write(vt_, utf8.data(), utf8.size());
}

std::string VtScreen::take_answers() { return std::exchange(answers_, {}); }

CellLook VtScreen::cell(int row, int col) const {
  if (row < 1 || row > rows_ || col < 1 || col > cols_) {
    throw std::out_of_range("cell outside the screen");
  }
  VTermScreenCell raw{};
  VTermPos pos{};
  pos.row = row - 1;
  pos.col = col - 1;
  vterm_screen_get_cell(screen_, pos, &raw);

  CellLook look;
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && raw.chars[i] != 0; ++i) {
    // The right half of a wide character carries a marker, not text.
    if (raw.chars[i] == static_cast<std::uint32_t>(-1)) break;
    append_utf8(raw.chars[i], look.ch);
  }
  if (look.ch.empty()) look.ch.push_back(' ');

  const VTermState* state = vterm_obtain_state(vt_);
  int fg = palette_index(state, raw.fg, true);
  int bg = palette_index(state, raw.bg, false);
  if (raw.attrs.reverse) std::swap(fg, bg);
  // A bright foreground (SGR 90-97) is what bold shows on a BBS terminal; a
  // bright background is shown as its base colour, as without iCE colours.
  look.bold = raw.attrs.bold || fg >= 8;
  look.fg = fg & 7;
  look.bg = bg & 7;
  return look;
}

std::string VtScreen::row_text(int row) const {
  std::string out;
  for (int col = 1; col <= cols_; ++col) {
    out += cell(row, col).ch;
  }
  return out;
}

std::string VtScreen::text() const {
  std::string out;
  for (int row = 1; row <= rows_; ++row) {
    std::string line = row_text(row);
    line.erase(line.find_last_not_of(' ') + 1);
    if (row > 1) out += '\n';
    out += line;
  }
  return out;
}

std::string VtScreen::fg_map() const {
  std::string out;
  for (int row = 1; row <= rows_; ++row) {
    if (row > 1) out += '\n';
    for (int col = 1; col <= cols_; ++col) {
      const CellLook look = cell(row, col);
      const char letter = kColourLetters[look.fg];
      out += look.bold ? static_cast<char>(letter - 'a' + 'A') : letter;
    }
  }
  return out;
}

std::string VtScreen::bg_map() const {
  std::string out;
  for (int row = 1; row <= rows_; ++row) {
    if (row > 1) out += '\n';
    for (int col = 1; col <= cols_; ++col) {
      out += kColourLetters[cell(row, col).bg];
    }
  }
  return out;
}

int VtScreen::cursor_row() const {
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return pos.row + 1;
}

int VtScreen::cursor_col() const {
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return pos.col + 1;
}

}  // namespace vq::test
