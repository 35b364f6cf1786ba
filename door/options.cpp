/*
 * Keeps one table of option groups, built once, that three paths read: parse_command_line looks
 * each word up in it and calls that option's apply lambda on DoorOptions, options_text lays the
 * same entries out as --help, and long_option_names lists their names. Parsing first splits a
 * value glued onto the word, then takes the next word if the option needs one, and stops at the
 * first error. After every word is applied, it checks the featured pair together and turns --log
 * into an absolute path.
 */
#include "door/options.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>

#include "kit/session_limits.hpp"

#ifndef VQ_VERSION
// A build that defines no VQ_VERSION reports version "0" in version_text.
#define VQ_VERSION "0"
#endif

namespace vq::door {

namespace {

// The build fails here if the kit's time step stops being five minutes, because the fixed help
// text still promises five.
static_assert(kit::kTimeStep == 5 * 60 * 1000, "the help says five minutes");

// The whole text must be a number: "12x" fails because ptr stops before last, and an empty text, a
// leading '+' or space, or a value out of int's range also fails. "-3" parses, so callers reject
// negatives themselves.
bool parse_int(const std::string& text, int& out) {
  const char* first = text.data();
  const char* last = first + text.size();
  auto [ptr, ec] = std::from_chars(first, last, out);
  return ec == std::errc() && ptr == last;
}

// Sets what an option says; returns an error, or nothing.
using Apply = std::function<std::string(DoorOptions&, const std::string& value)>;

// The table's row for one option; its apply returns an empty string when the value was taken.
struct Option {
  char short_name;         // 0: long only
  std::string_view name;   // without the dashes
  std::string_view value;  // what --help calls its value; empty: a flag
  std::string_view help;   // lines of --help's second column
  Apply apply;
};

// A heading in --help and the options under it, their text in `column`,
// and lines after them.
struct Group {
  std::string_view heading;
  // The width the left column is padded to; help lines after an option's first always start at 24,
  // whatever this is.
  std::size_t column;
  std::vector<Option> options;
  std::string_view after;
};

// A function-local static, built on the first call and shared after that. Its order is the order
// of --help and of long_option_names.
const std::vector<Group>& groups() {
  static const std::vector<Group> table = {
      {"Where things are:",
       24,
       {{'d', "dropfile", "PATH",
         "the drop file, or a folder to search for one\n"
         "(DOOR32.SYS, DOOR.SYS, DORINFOn.DEF, CHAIN.TXT,\n"
         "SFDOORS.DAT, CALLINFO.BBS; any case; newest wins).\n"
         "Default: the current folder.",
         [](DoorOptions& o, const std::string& v) {
           o.kit.dropfile = v;
           return std::string();
         }},
        {'n', "node", "N",
         "node number (picks DORINFOn.DEF; default from the\n"
         "drop file, else 1)",
         [](DoorOptions& o, const std::string& v) {
           int n = 0;
           // Zero passes this check; only words that are not whole numbers, and negatives, are
           // refused.
           if (!parse_int(v, n) || n < 0) return "bad node number: " + v;
           o.kit.node = n;
           return std::string();
         }},
        {'C', "directory", "DIR",
         "work in DIR, where BBS.TXT is; give every node the\n"
         "same DIR and they share one list",
         [](DoorOptions& o, const std::string& v) {
           o.kit.directory = v;
           return std::string();
         }}},
       ""},
      {"Where the caller is (default: what the drop file says):",
       24,
       {{0, "stdio", "", "on standard input/output (a pty or a pipe)",
         [](DoorOptions& o, const std::string&) {
           o.kit.stdio = true;
           return std::string();
         }},
        {'H', "socket", "FD", "on the inherited socket FD, speaking telnet",
         [](DoorOptions& o, const std::string& v) {
           int fd = 0;
           if (!parse_int(v, fd) || fd < 0) return "bad socket descriptor: " + v;
           o.kit.socket_fd = fd;
           return std::string();
         }},
        {0, "raw", "", "that socket carries no telnet protocol",
         [](DoorOptions& o, const std::string&) {
           o.kit.raw = true;
           return std::string();
         }},
        {0, "charset", "SET",
         "what the caller's terminal shows: auto (the\n"
         "default) asks the terminal before the first screen\n"
         "and sends UTF-8 when it moves one column for a\n"
         "UTF-8 box line, else CP437; cp437 sends CP437 as it\n"
         "is (terminals made for BBSes, hosts that translate);\n"
         "utf8 always translates CP437 to UTF-8",
         [](DoorOptions& o, const std::string& v) {
           const std::optional<kit::Charset> c = kit::parse_charset(v);
           if (!c) return "bad charset: " + v + " (auto, cp437 or utf8)";
           o.kit.charset = *c;
           return std::string();
         }},
        {0, "utf8", "", "the same as --charset utf8",
         [](DoorOptions& o, const std::string&) {
           o.kit.charset = kit::Charset::utf8;
           return std::string();
         }},
        {'l', "local", "", "a local session on this terminal; no drop file",
         [](DoorOptions& o, const std::string&) {
           o.kit.local = true;
           return std::string();
         }}},
       ""},
      {"The featured BBS, shown in red in every listing (both or neither):",
       30,
       {{0, "featured-name", "NAME", "1 to 26 printable characters",
         [](DoorOptions& o, const std::string& v) {
           o.featured_name = v;
           return std::string();
         }},
        {0, "featured-phone", "PHONE", "1 to 12 digits and dashes",
         [](DoorOptions& o, const std::string& v) {
           o.featured_phone = v;
           return std::string();
         }}},
       "                        Default: the pair the door was built with.\n"},
      {"The sysop's log (off unless given):",
       24,
       {{0, "log", "FILE",
         "append a line to FILE for every entry a caller adds\n"
         "(time, node, caller, the entry) and every problem\n"
         "with the list; a relative FILE is taken from the\n"
         "folder the door starts in, not from -C",
         [](DoorOptions& o, const std::string& v) {
           // Two logs would be one option lost, whichever came last.
           if (o.log) return std::string("--log given twice");
           // Catches "--log=", whose glued value is empty.
           if (v.empty()) return std::string("bad --log: it takes a file name");
           o.log = v;
           return std::string();
         }}},
       ""},
      {"",
       24,
       {{'h', "help", "", "show this help and exit",
         [](DoorOptions& o, const std::string&) {
           o.help = true;
           return std::string();
         }},
        {'V', "version", "", "show the version and exit",
         [](DoorOptions& o, const std::string&) {
           o.version = true;
           return std::string();
         }}},
       ""},
  };
  return table;
}

const Option* find_option(const std::string& arg) {
  for (const Group& g : groups()) {
    for (const Option& o : g.options) {
      // Only exact names match, so "--drop" is unknown. Short names match only a bare
      // two-character word, because the parser has already cut a glued value off.
      if (arg == "--" + std::string(o.name)) return &o;
      if (o.short_name != 0 && arg.size() == 2 && arg[0] == '-' && arg[1] == o.short_name)
        return &o;
    }
  }
  return nullptr;
}

// "  -d, --dropfile PATH" or "      --stdio".
std::string left_column(const Option& o) {
  // Appended piece by piece: GCC 12's -Wrestrict misreads `"..." + string`
  // in the hardened release build.
  std::string left;
  if (o.short_name != 0) {
    left += "  -";
    left += o.short_name;
    left += ", ";
  } else {
    left += "      ";
  }
  left += "--";
  left += o.name;
  if (!o.value.empty()) {
    left += ' ';
    left += o.value;
  }
  return left;
}

std::string options_text() {
  std::string out;
  for (const Group& g : groups()) {
    if (!out.empty()) out += "\n";
    if (!g.heading.empty()) out += std::string(g.heading) + "\n";
    for (const Option& o : g.options) {
      std::string left = left_column(o);
      // The name is padded to the group's column, but always leaves two spaces. "  -d, --dropfile
      // PATH" (21 characters) grows to 24; "      --featured-name NAME" (26) grows to 30.
      left.resize(std::max(g.column, left.size() + 2), ' ');
      std::string_view help = o.help;
      // Each '\n' in help starts a new output line; only the first line follows the left column.
      for (bool first = true; !help.empty(); first = false) {
        // find gives npos on the last line, so min turns end into the rest's length.
        const std::size_t end = std::min(help.find('\n'), help.size());
        if (first)
          out += left;
        else
          out.append(24, ' ');
        out += help.substr(0, end);
        out += '\n';
        // min keeps remove_prefix within the view when the last line has no '\n' after it.
        help.remove_prefix(std::min(end + 1, help.size()));
      }
    }
    // Printed as it stands, so any indent it needs is written into its text.
    out += g.after;
  }
  return out;
}

}  // namespace

ParsedCommandLine parse_command_line(const std::vector<std::string>& args) {
  ParsedCommandLine result;
  DoorOptions& o = result.options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> glued;
    // A long word splits at its first '=', so "--log=a=b" gives the value "a=b". A short word
    // longer than two splits after the letter: "-n2" becomes "-n" and "2". A word not starting
    // with '-' finds no option and is reported as unknown.
    if (arg.rfind("--", 0) == 0) {
      const auto eq = arg.find('=');
      if (eq != std::string::npos) {
        glued = arg.substr(eq + 1);
        arg.resize(eq);
      }
    } else if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-') {
      // Short flags do not combine: "-hV" becomes "-h" with the glued value "V" and fails as
      // taking no value.
      glued = arg.substr(2);
      arg.resize(2);
    }
    const Option* option = find_option(arg);
    if (option == nullptr) {
      // Reports the word as typed, including any glued value.
      result.error = "unknown option: " + args[i];
      return result;
    }
    std::string value;
    if (option->value.empty()) {
      if (glued) {
        result.error = "option " + arg + " takes no value";
        return result;
      }
    } else if (glued) {
      // A glued value wins even when it is empty, so "--node=" fails in parse_int rather than
      // taking the next word.
      value = *glued;
    } else if (i + 1 < args.size()) {
      // The next word is taken whatever it looks like, so "-d -n" names the drop file "-n".
      value = args[++i];
    } else {
      result.error = "option " + arg + " needs a value";
      return result;
    }
    // The first failing option ends the parse; no later word is looked at.
    result.error = option->apply(o, value);
    if (!result.error.empty()) return result;
  }
  // Runs only after every word is in, so the pair may come in either order. Only the first failed
  // check is reported, and the content checks need both to be present.
  if (o.featured_name.has_value() != o.featured_phone.has_value())
    result.error = "--featured-name and --featured-phone go together";
  else if (o.featured_name && !screens::featured_name_ok(*o.featured_name))
    result.error = "bad --featured-name: it takes 1 to 26 printable characters";
  else if (o.featured_phone && !screens::featured_phone_ok(*o.featured_phone))
    result.error = "bad --featured-phone: it takes 1 to 12 digits and dashes";
  if (result.error.empty() && o.log) {
    // From the folder the door was started in, as the drop file's path: -C
    // changes folder later.
    std::error_code ec;
    // absolute does not need the file to exist; ec is set only when the current folder cannot be
    // found out.
    const std::filesystem::path full = std::filesystem::absolute(*o.log, ec);
    if (ec)
      result.error = "bad --log " + *o.log + ": " + ec.message();
    else
      o.log = full.string();
  }
  return result;
}

// Gives the names as the table stores them, without dashes ("dropfile", "node", ...), in --help's
// order.
std::vector<std::string_view> long_option_names() {
  std::vector<std::string_view> names;
  for (const Group& g : groups())
    for (const Option& o : g.options) names.push_back(o.name);
  return names;
}

std::string usage_text(const std::string& program) {
  // Lines up continuation lines under the first '[': "Usage: " is 7 characters, then the program
  // name and a space. For "velloquard" that is 18 spaces.
  const std::string under(program.size() + 8, ' ');
  return "Usage: " + program + " [-d DROPFILE|DIR] [-n NODE] [-C DIR]\n" + under +
         "[--stdio | -H FD [--raw]] [--charset auto|cp437|utf8]\n" + under +
         "[--featured-name NAME --featured-phone PHONE] [--log FILE]\n" + "       " + program +
         " --local [-C DIR]\n" +
         R"(
A BBS door that keeps a shared list of BBSes in BBS.TXT: callers add a BBS,
search the list and view it page by page. A BBS host starts it for one
caller and hands it a drop file.

)" + options_text() +
         R"(
Examples:
  )" + program +
         R"( --stdio -d /sbbs/node1/door32.sys -n 1 -C /opt/doors/velloquard
  )" + program +
         R"( -d /sbbs/node1 -n 1 -H 5
  )" + program +
         R"( --local -C /opt/doors/velloquard

Channel, when no option names it: DOOR32.SYS comm type 2 with a handle that
is an open socket: that socket, speaking telnet. Comm type 0, COM0:, speed 0
or LOCAL, or a handle that is no socket: standard input/output. Comm type 1
with a handle above 2 that is an open terminal: that serial line. COMn: in
the older formats: the port /dev/ttyS<n-1> when it has carrier, else
standard input/output. Serial lines run raw 8N1 with RTS/CTS; carrier comes
from DCD.

Sysop keys (on the local console: the terminal in --local mode, or a
terminal on standard input while the caller is on a socket or serial line):
  Alt-H        hang up on the caller           (exit code 2)
  Alt-L        lock the caller out and hang up (exit code 2)
  Alt-D        drop the caller back to the BBS (exit code 5)
  Alt-C        chat with the caller; Esc or Alt-C ends the chat
  Up / Down    give / take five minutes

Exit codes (errorlevels):
  40  the caller quit (or BBS.TXT is missing); the caller stays connected
   0  no drop file could be read (nothing was sent to the caller)
   1  carrier lost (hang-up, end of input, SIGHUP, SIGTERM, SIGINT)
   2  the sysop hung up on or locked out the caller
   3  the caller's time ran out
   4  no key for )" +
         kit::seconds_text(kit::kInactivityLimit) + R"( (inactivity)
  (With 2 and 4 a socket or serial line is dropped; on standard I/O the
  door just ends and the host takes the caller back.)
   5  the sysop sent the caller back to the BBS
  64  bad command line

More in the manual page, velloquard(6).
)";
}

// The version as the build defined it, or "0".
std::string version_text() {
  return std::string("velloquard ") + VQ_VERSION +
         "\nA BBS list door for Linux BBS hosts. See velloquard(6).\n";
}

}  // namespace vq::door
