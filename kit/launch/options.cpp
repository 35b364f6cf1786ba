// Command-line parsing for the kit. Long options take their value as the
// next word or after "="; short ones as the next word or glued on ("-n2").
#include "kit/options.hpp"

#include <charconv>

namespace vq::kit {

namespace {

// True only when the whole text is one number that fits in int: empty text, trailing characters
// ("2x") or overflow fail; a leading '-' parses, so callers reject negatives themselves.
bool parse_int(const std::string& text, int& out) {
  const char* first = text.data();
  const char* last = first + text.size();
  auto [ptr, ec] = std::from_chars(first, last, out);
  return ec == std::errc() && ptr == last;
}

}  // namespace

// Stops at the first bad word and returns with `error` set, keeping the options read before it;
// repeated options simply overwrite, so the last one wins.
ParsedOptions parse_options(const std::vector<std::string>& args) {
  ParsedOptions result;
  Options& o = result.options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> glued;
    // "--node=3" splits at the first '=' into "--node" and "3"; "--node=" gives an empty value
    // rather than taking the next word.
    if (arg.rfind("--", 0) == 0) {
      const auto eq = arg.find('=');
      if (eq != std::string::npos) {
        glued = arg.substr(eq + 1);
        arg.resize(eq);
      }
    } else if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-') {
      glued = arg.substr(2);
      arg.resize(2);
    }
    // A glued value is used first; otherwise the next word is taken whatever it looks like, so "-d
    // -l" sets the drop file to "-l" and skips it.
    auto value = [&](std::string& out) {
      if (glued) {
        out = *glued;
        return true;
      }
      if (i + 1 >= args.size()) {
        result.error = "option " + arg + " needs a value";
        return false;
      }
      out = args[++i];
      return true;
    };
    auto flag = [&]() {
      if (glued) {
        result.error = "option " + arg + " takes no value";
        return false;
      }
      return true;
    };
    std::string v;
    if (arg == "-d" || arg == "--dropfile") {
      if (!value(v)) return result;
      o.dropfile = v;
    } else if (arg == "-n" || arg == "--node") {
      int n = 0;
      if (!value(v)) return result;
      // Node 0 is accepted here; plan_launch only overrides the drop file's node when it is above
      // 0.
      if (!parse_int(v, n) || n < 0) {
        result.error = "bad node number: " + v;
        return result;
      }
      o.node = n;
    } else if (arg == "-H" || arg == "--socket") {
      int fd = 0;
      if (!value(v)) return result;
      if (!parse_int(v, fd) || fd < 0) {
        result.error = "bad socket descriptor: " + v;
        return result;
      }
      o.socket_fd = fd;
    } else if (arg == "-C" || arg == "--directory") {
      if (!value(v)) return result;
      o.directory = v;
    } else if (arg == "-l" || arg == "--local") {
      if (!flag()) return result;
      o.local = true;
    } else if (arg == "--stdio") {
      if (!flag()) return result;
      o.stdio = true;
    } else if (arg == "--raw") {
      if (!flag()) return result;
      o.raw = true;
    } else if (arg == "--utf8") {
      if (!flag()) return result;
      o.charset = Charset::utf8;
    } else if (arg == "--charset") {
      if (!value(v)) return result;
      const std::optional<Charset> c = parse_charset(v);
      if (!c) {
        result.error = "bad charset: " + v + " (auto, cp437 or utf8)";
        return result;
      }
      o.charset = *c;
    } else if (arg == "-h" || arg == "--help") {
      if (!flag()) return result;
      o.help = true;
    } else if (arg == "-V" || arg == "--version") {
      if (!flag()) return result;
      o.version = true;
    } else {
      // Reports the word as typed ("-x5"), not the split-off option name.
      result.error = "unknown option: " + args[i];
      return result;
    }
  }
  return result;
}

}  // namespace vq::kit
