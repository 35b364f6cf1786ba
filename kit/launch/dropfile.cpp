// Reading the drop files BBS hosts write before starting a door. The bytes are
// split into lines in a way that survives every host writer we know of, then
// the few fields the kit needs are picked out. Deciding which channel to use
// from what is read here (and clamping the time left) is the channel and
// session code's business, not this file's.
#include "kit/dropfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "base/ascii.hpp"
#include "base/error_text.hpp"

namespace vq::kit {

namespace fs = std::filesystem;

namespace {

// ----------------------------------------------------------------- text

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

char to_upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), to_upper);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return to_upper(x) == to_upper(y);
         });
}

// A number as drop files write it: one digit at least.
bool is_number(std::string_view s) { return !s.empty() && base::all_digits(s); }

// The lines of a text drop file, 1-based, each trimmed of spaces and tabs.
//
// Hosts end lines with CR LF, LF alone (Unix hosts) or, rarely, a lone CR.
// When the file has any LF we split on LF and strip every CR before it, which
// also copes with CR CR LF from a writer that added its own CR in text mode;
// only a file without a single LF is split on CR. Reading stops at a Ctrl-Z
// (DOS end of file) and skips a UTF-8 byte-order mark. Empty lines at the end
// are dropped, so "the file has line n" means a real line n was written.
class Lines {
 public:
  explicit Lines(std::string_view bytes) {
    bytes = bytes.substr(0, bytes.find('\x1a'));
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    if (bytes.substr(0, kBom.size()) == kBom) bytes.remove_prefix(kBom.size());
    const char sep = bytes.find('\n') != std::string_view::npos ? '\n' : '\r';
    std::size_t start = 0;
    while (start < bytes.size()) {
      const std::size_t end = bytes.find(sep, start);
      std::string_view line =
          bytes.substr(start, end == std::string_view::npos ? end : end - start);
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines_.push_back(trim(line));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    while (!lines_.empty() && lines_.back().empty()) lines_.pop_back();
  }

  // Line n, or "" when the file is shorter: a missing line reads as unknown.
  std::string_view operator[](std::size_t n) const {
    return has(n) ? lines_[n - 1] : std::string_view{};
  }
  bool has(std::size_t n) const { return n >= 1 && n <= lines_.size(); }
  std::size_t count() const { return lines_.size(); }

 private:
  std::vector<std::string_view> lines_;
};

// ----------------------------------------------------------------- values

// Optional sign, digits, optional decimal part. The decimal part is dropped
// (truncated toward zero): hosts write seconds as "2700.00", and rounding a
// time left up would let the door outstay it. Text, or a number too large
// for a long, is "not a number".
std::optional<long> to_number(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const std::size_t first = i;
  while (i < s.size() && base::is_digit(s[i])) ++i;
  const std::string_view whole = s.substr(first, i - first);
  if (whole.empty()) return std::nullopt;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && base::is_digit(s[i])) ++i;
  }
  if (i != s.size()) return std::nullopt;
  long value = 0;
  const auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), value);
  if (ec != std::errc{} || end != whole.data() + whole.size()) return std::nullopt;
  return negative ? -value : value;
}

std::optional<int> to_int(std::string_view s) {
  const auto n = to_number(s);
  if (!n || *n < INT_MIN || *n > INT_MAX) return std::nullopt;
  return static_cast<int>(*n);
}

std::optional<long> minutes_to_seconds(std::optional<long> minutes) {
  if (!minutes || *minutes > LONG_MAX / 60 || *minutes < LONG_MIN / 60) return std::nullopt;
  return *minutes * 60;
}

// Y/N, YES/NO, TRUE/FALSE, 1/0 and -1/0, in any case.
std::optional<bool> to_flag(std::string_view s) {
  for (std::string_view yes : {"Y", "YES", "TRUE", "1", "-1"}) {
    if (iequals(s, yes)) return true;
  }
  for (std::string_view no : {"N", "NO", "FALSE", "0"}) {
    if (iequals(s, no)) return false;
  }
  return std::nullopt;
}

// "COM2:", "COM2", "com2" or a bare "2": the DOS port number; 0 means local.
std::optional<int> to_com_port(std::string_view s) {
  if (s.size() >= 3 && iequals(s.substr(0, 3), "COM")) s.remove_prefix(3);
  if (!s.empty() && s.back() == ':') s.remove_suffix(1);
  if (!is_number(s)) return std::nullopt;
  return to_int(s);
}

bool names_com_port(std::string_view s) {
  return s.size() > 3 && iequals(s.substr(0, 3), "COM") && to_com_port(s).has_value();
}

// A speed line. Besides a rate, hosts write 0, "KB" (the sysop's keyboard)
// or "LOCAL" for a local session; any other text ("TCP") says nothing.
struct Speed {
  long rate = 0;  // > 0 when the line holds a usable rate
  bool local = false;
};

Speed to_speed(std::string_view s) {
  if (iequals(s, "LOCAL") || iequals(s, "KB")) return {0, true};
  const auto n = to_number(s);
  if (!n || *n < 0) return {};
  return {*n, *n == 0};
}

// The serial port's own rate when the file gives one, else the caller's rate
// (an unlocked port runs at the connect rate); 0 when neither is known.
long port_rate(long dte, long dce) { return dte > 0 ? dte : dce > 0 ? dce : 0; }

int to_node(std::string_view s) {
  const auto n = to_int(s);
  return n && *n > 0 ? *n : 0;
}

std::string display_name(std::string_view alias, std::string_view real) {
  return std::string(alias.empty() ? real : alias);
}

// ----------------------------------------------------------------- formats

enum class Format { door32, door_sys, dorinfo, chain, sfdoors, callinfo, exitinfo, unknown };

// The line each reader needs to reach: the one holding the real name (DORINFO:
// the first name). A file that stops before it is cut short or is not this
// format, so guessing a user from it would be a silent wrong answer. A name
// line that is present but empty is accepted, with an empty name: the rest of
// the file lines up, some hosts leave the name blank for guest logins, and a
// door that refused would lock such callers out over a cosmetic field.
std::size_t name_line(Format f) {
  switch (f) {
    case Format::door32:
      return 6;
    case Format::door_sys:
      return 10;
    case Format::dorinfo:
      return 7;
    case Format::chain:
      return 3;
    case Format::sfdoors:
      return 2;
    case Format::callinfo:
      return 1;
    default:
      return 1;
  }
}

std::string_view format_name(Format f) {
  switch (f) {
    case Format::door32:
      return "DOOR32.SYS";
    case Format::door_sys:
      return "DOOR.SYS";
    case Format::dorinfo:
      return "DORINFO";
    case Format::chain:
      return "CHAIN.TXT";
    case Format::sfdoors:
      return "SFDOORS.DAT";
    case Format::callinfo:
      return "CALLINFO.BBS";
    case Format::exitinfo:
      return "EXITINFO.BBS";
    default:
      return "unknown";
  }
}

// A caller chooses their own name on many hosts, and it is drawn on the
// sysop's console: control bytes (C0 and DEL) in the text fields could
// drive that terminal (title, clear, clipboard), so each becomes a "?".
// Bytes 128 to 159 are CP437 letters here (the u of Dusseldorf with its
// umlaut); the console gets them as UTF-8, never as C1 controls.
std::string without_controls(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127) c = '?';
  }
  return out;
}

DropInfo shown_safely(DropInfo d) {
  d.user_name = without_controls(d.user_name);
  d.location = without_controls(d.location);
  return d;
}

DropInfo empty_info(Format f) {
  DropInfo d;
  d.format = std::string(format_name(f));
  d.mode = ScreenMode::plain;  // when a file does not say, plain text is the safe guess
  return d;
}

// DOOR.SYS gives the time left twice: seconds (line 18) and minutes (line 19).
// Seconds are finer, so they win when the two agree to the minute. When they
// disagree one of them is a cap or a placeholder: a 0 or a 16-bit-capped 32767
// on the seconds line gives way to a larger minutes line, a minutes line at
// its 546 cap gives way to a larger seconds line, and otherwise the smaller
// value is taken so the door never outstays the host's limit.
std::optional<long> door_sys_seconds(std::string_view seconds_line, std::string_view minutes_line) {
  const auto s = to_number(seconds_line);
  const auto m60 = minutes_to_seconds(to_number(minutes_line));
  const bool s_sane = s && *s >= 0;
  if (!s_sane) return m60;
  if (!m60) return s;
  if (*s > *m60 - 60 && *s < *m60 + 60) return s;
  if ((*s == 0 || *s == 32767) && *m60 > *s) return m60;
  if (*m60 == 546 * 60 && *s > *m60) return s;
  return std::min(*s, *m60);
}

// DORINFO, QuickBBS/RA naming: 1-9, then 0 for node 10, then A-Z for 11-36.
char dorinfo_char_qbbs(int node) {
  if (node >= 1 && node <= 9) return static_cast<char>('0' + node);
  if (node == 10) return '0';
  if (node >= 11 && node <= 36) return static_cast<char>('A' + node - 11);
  return 0;
}

// The other naming in use: one hexadecimal digit, so node 10 is A.
char dorinfo_char_hex(int node) {
  if (node >= 1 && node <= 9) return static_cast<char>('0' + node);
  if (node >= 10 && node <= 15) return static_cast<char>('A' + node - 10);
  return 0;
}

// Upper-case names a host may have used for `node`'s DORINFO file, best first.
std::vector<std::string> dorinfo_names(int node) {
  std::vector<std::string> names;
  for (char c : {dorinfo_char_qbbs(node), dorinfo_char_hex(node)}) {
    std::string name = std::string("DORINFO") + c + ".DEF";
    if (c != 0 && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  names.push_back("DORINFO." + std::to_string(node));
  return names;
}

bool has_binary_bytes(std::string_view bytes) {
  return std::any_of(bytes.begin(), bytes.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 && u != '\r' && u != '\n' && u != '\t' && u != 0x1a;
  });
}

// Telling a file with an unexpected name apart by what is in it. The checks
// run from the most to the least distinctive layout.
Format recognise(std::string_view bytes, const Lines& l) {
  constexpr std::size_t kExitInfoSize = 2363;
  if (bytes.size() == kExitInfoSize && has_binary_bytes(bytes)) return Format::exitinfo;
  const std::size_t n = l.count();
  auto is_integer = [](std::string_view s) {
    return is_number(s.starts_with('-') ? s.substr(1) : s);
  };
  auto is_one_of = [](std::string_view s, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [s](std::string_view w) { return iequals(s, w); });
  };
  if (is_one_of(l[1], {"0", "1", "2"}) && is_integer(l[2]) && n >= 11 && n <= 12) {
    return Format::door32;
  }
  if (names_com_port(l[1]) && n >= 31) return Format::door_sys;
  if ((upper(l[5]).find("BAUD") != std::string::npos || names_com_port(l[4]) || l[4] == "0") &&
      n >= 12 && n <= 13) {
    return Format::dorinfo;
  }
  if (is_one_of(l[10], {"TRUE", "FALSE"}) && n >= 28 && n <= 36) return Format::sfdoors;
  if (is_one_of(l[6], {"COLOR", "MONO"}) && is_one_of(l[28], {"LOCAL", "REMOTE"})) {
    return Format::callinfo;
  }
  constexpr std::size_t kChainFlags[] = {12, 13, 14, 15};
  if (is_integer(l[1]) && n >= 30 &&
      std::all_of(std::begin(kChainFlags), std::end(kChainFlags), [&](std::size_t i) {
        return is_one_of(l[i], {"0", "1"});
      })) {
    return Format::chain;
  }
  return Format::unknown;
}

Format format_from_name(std::string_view file_name) {
  const std::string name = upper(file_name);
  if (name == "DOOR32.SYS") return Format::door32;
  if (name == "DOOR.SYS") return Format::door_sys;
  if (name == "CHAIN.TXT") return Format::chain;
  if (name == "SFDOORS.DAT") return Format::sfdoors;
  if (name == "CALLINFO.BBS") return Format::callinfo;
  if (name == "EXITINFO.BBS") return Format::exitinfo;
  if (dorinfo_node_from_name(file_name) != 0) return Format::dorinfo;
  return Format::unknown;
}

std::optional<DropInfo> parse(Format f, std::string_view bytes, int dorinfo_node) {
  switch (f) {
    case Format::door32:
      return parse_door32(bytes);
    case Format::door_sys:
      return parse_door_sys(bytes);
    case Format::dorinfo:
      return parse_dorinfo(bytes, dorinfo_node);
    case Format::chain:
      return parse_chain_txt(bytes);
    case Format::sfdoors:
      return parse_sfdoors(bytes);
    case Format::callinfo:
      return parse_callinfo(bytes);
    default:
      return std::nullopt;
  }
}

}  // namespace

// ----------------------------------------------------------------- readers

std::optional<DropInfo> parse_door32(std::string_view bytes) {
  const Lines l(bytes);
  const auto type = to_number(l[1]);
  if (!type || !l.has(name_line(Format::door32))) return std::nullopt;
  DropInfo d = empty_info(Format::door32);
  // A type other than 1 or 2 is read as local: standard I/O is the one
  // channel that works without trusting the handle.
  d.comm = *type == 1 ? CommType::serial : *type == 2 ? CommType::telnet : CommType::local;
  d.handle = to_int(l[2]).value_or(-1);
  d.port_speed = to_speed(l[3]).rate;
  d.user_name = display_name(l[7], l[6]);
  // Line 9 is minutes, but one host family writes seconds there (minutes
  // times 60). More than 1440 minutes (a whole day) is not a plausible time
  // left for one call, so such a value is taken to be seconds already. A
  // seconds value of 1440 or less cannot be told apart and is read as
  // minutes; the session code's clamp bounds the damage.
  if (const auto t = to_number(l[9])) {
    d.seconds_left = *t > 1440 ? t : minutes_to_seconds(t);
  }
  // 2 (AVATAR), 3 (RIP) and 4 (max graphics) all promise an ANSI fallback.
  switch (to_int(l[10]).value_or(-1)) {
    case 1:
    case 3:
    case 4:
      d.mode = ScreenMode::ansi;
      break;
    case 2:
      d.mode = ScreenMode::avatar;
      break;
    default:
      d.mode = ScreenMode::plain;
      break;
  }
  d.node = to_node(l[11]);
  return shown_safely(std::move(d));
}

std::optional<DropInfo> parse_door_sys(std::string_view bytes) {
  const Lines l(bytes);
  if (!l.has(name_line(Format::door_sys))) return std::nullopt;
  DropInfo d = empty_info(Format::door_sys);
  const auto port = to_com_port(l[1]);
  const Speed caller = to_speed(l[2]);
  // An unreadable port line alone does not make a session local: taking a
  // remote caller for the sysop would switch off the limits that protect the
  // host, so only an explicit COM0 or a zero/keyboard speed does.
  const bool local = port == 0 || caller.local;
  d.comm = local ? CommType::local : CommType::serial;
  d.com_port = local ? 0 : port.value_or(0);
  d.node = to_node(l[4]);
  // The oldest files hold Y/N on line 5: "port locked at 19200". N means not
  // locked, so the port runs at the caller's rate.
  const long dte = iequals(l[5], "Y") ? 19200 : to_speed(l[5]).rate;
  d.port_speed = port_rate(dte, caller.rate);
  d.user_name = display_name(l[36], l[10]);
  // A host joining an empty city and state leaves just ", ".
  const std::string_view where = l[11];
  if (where.find_first_not_of(", \t") != std::string_view::npos) d.location = where;
  d.seconds_left = door_sys_seconds(l[18], l[19]);
  const std::string graphics = upper(l[20]);
  // NG with line 39 set means the caller chose no colour on a terminal that
  // still does ANSI cursor control, which is what the door's screens need.
  if (graphics == "GR" || graphics == "RIP" || (graphics == "NG" && to_flag(l[39]) == true)) {
    d.mode = ScreenMode::ansi;
  }
  return shown_safely(std::move(d));
}

std::optional<DropInfo> parse_dorinfo(std::string_view bytes, int node_from_name) {
  const Lines l(bytes);
  if (!l.has(name_line(Format::dorinfo))) return std::nullopt;
  DropInfo d = empty_info(Format::dorinfo);
  d.node = node_from_name > 0 ? node_from_name : 0;
  const auto port = to_com_port(l[4]);
  // "38400 BAUD,N,8,1", or just the number: the rate is the leading word.
  const std::string_view settings = l[5];
  const Speed speed = to_speed(settings.substr(0, settings.find_first_of(" ,")));
  const bool local = port == 0 || speed.local;
  d.comm = local ? CommType::local : CommType::serial;
  d.com_port = local ? 0 : port.value_or(0);
  d.port_speed = speed.rate;
  // First and last name. The last may be empty (one-word handle) or repeat
  // the first (one host's way of writing a one-word handle).
  const std::string_view first = l[7];
  const std::string_view last = l[8];
  d.user_name = std::string(first);
  if (!last.empty() && last != first) {
    if (!d.user_name.empty()) d.user_name += ' ';
    d.user_name += last;
  }
  d.location = l[9];
  // 0 plain, 1 ANSI. 2 is AVATAR on some hosts and ANSI colour on others;
  // both kinds of terminal take ANSI, so 2 is read as ANSI.
  const auto graphics = to_int(l[10]);
  d.mode = graphics && (*graphics == 1 || *graphics == 2) ? ScreenMode::ansi : ScreenMode::plain;
  d.seconds_left = minutes_to_seconds(to_number(l[12]));
  return shown_safely(std::move(d));
}

std::optional<DropInfo> parse_chain_txt(std::string_view bytes) {
  const Lines l(bytes);
  if (!l.has(name_line(Format::chain))) return std::nullopt;
  DropInfo d = empty_info(Format::chain);
  d.user_name = display_name(l[2], l[3]);
  if (to_flag(l[14]) == true) d.mode = ScreenMode::ansi;
  d.seconds_left = to_number(l[16]);
  // A widely copied layout has an extra log-file line at 20 that moves the
  // lines after it down by one; real writers do not, but it is cheap to spot.
  const std::size_t shift =
      upper(l[20]).ends_with(".LOG") && (to_number(l[21]) || iequals(l[21], "KB")) ? 1 : 0;
  const Speed caller = to_speed(l[20 + shift]);
  const bool local = to_flag(l[15]) == false || caller.local;
  d.comm = local ? CommType::local : CommType::serial;
  d.com_port = local ? 0 : to_com_port(l[21 + shift]).value_or(0);
  d.port_speed = port_rate(to_speed(l[31 + shift]).rate, caller.rate);
  return shown_safely(std::move(d));
}

std::optional<DropInfo> parse_sfdoors(std::string_view bytes) {
  const Lines l(bytes);
  if (!l.has(name_line(Format::sfdoors))) return std::nullopt;
  DropInfo d = empty_info(Format::sfdoors);
  d.user_name = display_name(l[2], l[4]);  // line 4 is the first name only
  const Speed caller = to_speed(l[5]);
  d.comm = caller.local ? CommType::local : CommType::serial;
  d.com_port = caller.local ? 0 : to_com_port(l[6]).value_or(0);
  d.seconds_left = minutes_to_seconds(to_number(l[7]));
  if (to_flag(l[10]) == true) d.mode = ScreenMode::ansi;
  d.port_speed = port_rate(to_speed(l[20]).rate, caller.rate);
  d.node = to_node(l[24]);
  d.location = l[32];
  return shown_safely(std::move(d));
}

std::optional<DropInfo> parse_callinfo(std::string_view bytes) {
  const Lines l(bytes);
  if (!l.has(name_line(Format::callinfo))) return std::nullopt;
  DropInfo d = empty_info(Format::callinfo);
  // A known writer bug put several speed-code lines after line 2, moving the
  // rest of the file down. Line 6 must be COLOR or MONO; where it turns up a
  // few lines later, every line from 3 on is read that much further down.
  std::size_t shift = 0;
  for (std::size_t k = 0; k <= 6; ++k) {
    if (iequals(l[6 + k], "COLOR") || iequals(l[6 + k], "MONO")) {
      shift = k;
      break;
    }
  }
  auto at = [&](std::size_t n) { return l[n + shift]; };
  d.user_name = std::string(l[1]);
  const auto code = to_int(l[2]);
  d.location = at(3);
  d.seconds_left = minutes_to_seconds(to_number(at(5)));
  if (iequals(at(6), "COLOR")) d.mode = ScreenMode::ansi;
  const auto port = to_com_port(at(29));
  const bool local = code == 5 || iequals(at(28), "LOCAL") || port == 0;
  d.comm = local ? CommType::local : CommType::serial;
  d.com_port = local ? 0 : port.value_or(0);
  // The speed code on line 2 stands for the connect rate, indexed here by
  // code; 5 is local and any other code a remote caller at an unknown rate.
  constexpr long kCodedRates[] = {2400, 300, 1200, 9600, 19200, 0, 38400};
  const long coded = code && *code >= 0 && *code < static_cast<int>(std::size(kCodedRates))
                         ? kCodedRates[*code]
                         : 0;
  d.port_speed = port_rate(to_speed(at(31)).rate, coded);
  d.node = to_node(at(35));
  return shown_safely(std::move(d));
}

// ----------------------------------------------------------------- files

int dorinfo_node_from_name(std::string_view file_name) {
  const std::size_t slash = file_name.find_last_of('/');
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  const std::string name = upper(file_name);
  if (!name.starts_with("DORINFO")) return 0;
  const std::string_view rest = std::string_view(name).substr(7);
  // "DORINFO.12": a form some software uses to go past one character.
  if (rest.starts_with('.')) {
    const std::string_view digits = rest.substr(1);
    if (!is_number(digits)) return 0;
    const auto n = to_int(digits);
    return n && *n > 0 ? *n : 0;
  }
  if (rest.size() != 5 || rest.substr(1) != ".DEF") return 0;
  const char c = rest[0];
  if (c >= '1' && c <= '9') return c - '0';
  if (c == '0') return 10;
  if (c >= 'A' && c <= 'Z') return 11 + (c - 'A');
  return 0;
}

std::optional<std::string> pick_drop_file(const std::vector<ListedFile>& listing, int node) {
  if (node <= 0) node = 1;
  // The rank only breaks ties between files written in the same second; it
  // follows the order the formats are listed in the header.
  struct Fixed {
    std::string_view name;
    std::size_t rank;
  };
  constexpr Fixed kFixed[] = {{"DOOR32.SYS", 0},
                              {"DOOR.SYS", 1},
                              {"CHAIN.TXT", 3},
                              {"SFDOORS.DAT", 4},
                              {"CALLINFO.BBS", 5}};
  constexpr std::size_t kDorinfoRank = 2;
  // The node's own DORINFO name beats DORINFO1.DEF whatever their ages: a
  // single-node name left over from another setup must not shadow it.
  std::vector<std::string> dorinfo = dorinfo_names(node);
  if (node != 1) dorinfo.push_back("DORINFO1.DEF");

  struct Candidate {
    const ListedFile* file;
    std::size_t rank;
  };
  auto newer = [](const Candidate& a, const Candidate& b) {
    if (a.file->seconds != b.file->seconds) return a.file->seconds > b.file->seconds;
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.file->name < b.file->name;
  };
  std::optional<Candidate> best;
  std::optional<Candidate> best_dorinfo;
  std::size_t best_dorinfo_pref = dorinfo.size();

  for (const ListedFile& f : listing) {
    const std::string name = upper(f.name);
    const auto fixed = std::find_if(std::begin(kFixed), std::end(kFixed),
                                    [&](const Fixed& x) { return x.name == name; });
    if (fixed != std::end(kFixed)) {
      Candidate c{&f, fixed->rank};
      if (!best || newer(c, *best)) best = c;
      continue;
    }
    const auto pref =
        static_cast<std::size_t>(std::find(dorinfo.begin(), dorinfo.end(), name) - dorinfo.begin());
    if (pref == dorinfo.size()) continue;
    Candidate c{&f, kDorinfoRank};
    if (pref < best_dorinfo_pref || (pref == best_dorinfo_pref && newer(c, *best_dorinfo))) {
      best_dorinfo = c;
      best_dorinfo_pref = pref;
    }
  }
  if (best_dorinfo && (!best || newer(*best_dorinfo, *best))) best = best_dorinfo;
  if (!best) return std::nullopt;
  return best->file->name;
}

namespace {

// The regular files in `dir`; `ec` is set when the folder cannot be listed.
std::vector<ListedFile> list_folder(const fs::path& dir, std::error_code& ec) {
  std::vector<ListedFile> out;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return out;
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec)) continue;
    // Whole seconds, so that files a host writes in one go tie and the
    // format's rank decides, not which of them happened to be written last.
    const auto time = std::chrono::floor<std::chrono::seconds>(it->last_write_time(entry_ec));
    if (entry_ec) continue;
    out.push_back({it->path().filename().string(), time.time_since_epoch().count()});
  }
  return out;
}

}  // namespace

DropLoad load_drop_file(const fs::path& file_or_dir, int node) {
  DropLoad out;
  std::error_code ec;
  if (fs::is_directory(file_or_dir, ec)) {
    const std::vector<ListedFile> listing = list_folder(file_or_dir, ec);
    const auto found = pick_drop_file(listing, node);
    if (ec) {
      out.error = "cannot read " + file_or_dir.string() + ": " + ec.message();
      return out;
    }
    if (!found) {
      out.error = "no drop file found in " + file_or_dir.string();
      return out;
    }
    out.path = file_or_dir / *found;
  } else {
    out.path = file_or_dir;
  }
  const std::string shown = out.path.string();

  // Drop files are a few kilobytes; anything much larger is the wrong file,
  // and reading all of it would only waste time.
  constexpr std::size_t kMaxBytes = 64 * 1024;
  std::string bytes;
  // Without waiting: a FIFO in its place would hold the open for ever.
  const int fd = ::open(out.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    out.error = "cannot read " + shown + ": " + error_text(errno);
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    out.error = "cannot read " + shown + ": not a regular file";
    return out;
  }
  char buf[4096];
  int read_errno = 0;
  while (bytes.size() <= kMaxBytes) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      bytes.append(buf, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      if (got < 0) read_errno = errno;
      break;
    }
  }
  ::close(fd);
  if (read_errno != 0) {
    out.error = "cannot read " + shown + ": " + error_text(read_errno);
    return out;
  }
  if (bytes.size() > kMaxBytes) {
    out.error = shown + " is too large to be a drop file";
    return out;
  }

  const std::string file_name = out.path.filename().string();
  const Lines lines(bytes);
  Format format = format_from_name(file_name);
  const bool named = format != Format::unknown;
  if (!named) format = recognise(bytes, lines);

  int dorinfo_node = 0;  // a DORINFO recognised by content says nothing about its node
  if (format == Format::dorinfo && named) {
    // DORINFOA.DEF is node 11 in one naming and node 10 in the other; when the
    // name is one the requested node could have, the requested node decides.
    const auto names = dorinfo_names(node <= 0 ? 1 : node);
    dorinfo_node = std::find(names.begin(), names.end(), upper(file_name)) != names.end()
                       ? (node <= 0 ? 1 : node)
                       : dorinfo_node_from_name(file_name);
  }

  switch (format) {
    case Format::unknown:
      out.error = shown + " is not a drop file this door can read";
      return out;
    case Format::exitinfo:
      out.error = shown +
                  " is an EXITINFO.BBS record, which this door does not read; "
                  "point it at the DORINFOn.DEF written with it";
      return out;
    default:
      break;
  }
  out.info = parse(format, bytes, dorinfo_node);
  if (!out.info) {
    const std::string what = std::string(format_name(format));
    if (format == Format::door32 && !to_number(lines[1])) {
      out.error = shown + ": unusable " + what + ": line 1 holds no comm type";
    } else {
      out.error = shown + ": unusable " + what + ": it ends before the user name on line " +
                  std::to_string(name_line(format));
    }
  }
  return out;
}

}  // namespace vq::kit
