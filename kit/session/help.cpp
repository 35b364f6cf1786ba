// The texts of --help and --version. They name the session's limits and
// exit codes, so they are built from the same constants.
#include "kit/help.hpp"

#include "kit/session_limits.hpp"

#ifndef VQ_VERSION
// Used only when the build does not define VQ_VERSION, so version_text() then prints "velloquard
// 0"; a definition given to the compiler must be a string literal or char pointer, since it is
// appended to a std::string.
#define VQ_VERSION "0"
#endif

namespace vq::kit {

// The help text says "give / take five minutes" as fixed words, so this fails the build if
// kTimeStep (300000 ms) changes without that text being rewritten.
static_assert(kTimeStep == 5 * 60 * 1000, "the help says five minutes");

// Builds the help with `program` put into both usage lines and the three examples; the exit code 4
// line takes its number from kInactivityLimit, so 200'000 ms reads "200 seconds" and the text
// follows the constant.
std::string usage_text(const std::string& program) {
  // The width of "Usage: ", the program name and one space, so continued option lines start under
  // "[-d": for a program named "vq", 2 + 8 gives 10 spaces, matching the 10 characters of "Usage:
  // vq ".
  const std::string under(program.size() + 8, ' ');
  // The chain starts from a std::string ("Usage: " + program), so every literal after it joins by
  // std::string's operator+. The seven spaces before the second program name match the width of
  // "Usage: ". Each raw string begins with a newline, which puts a blank line after the usage
  // lines.
  return "Usage: " + program + " [-d DROPFILE|DIR] [-n NODE] [-C DIR]\n" + under +
         "[--stdio | -H FD [--raw]] [--charset auto|cp437|utf8]\n" + under +
         "[--featured-name NAME --featured-phone PHONE] [--log FILE]\n" + "       " + program +
         " --local [-C DIR]\n" +
         R"(
A BBS door that keeps a shared list of BBSes in BBS.TXT: callers add a BBS,
search the list and view it page by page. A BBS host starts it for one
caller and hands it a drop file.

Where things are:
  -d, --dropfile PATH   the drop file, or a folder to search for one
                        (DOOR32.SYS, DOOR.SYS, DORINFOn.DEF, CHAIN.TXT,
                        SFDOORS.DAT, CALLINFO.BBS; any case; newest wins).
                        Default: the current folder.
  -n, --node N          node number (picks DORINFOn.DEF; default from the
                        drop file, else 1)
  -C, --directory DIR   work in DIR, where BBS.TXT is; give every node the
                        same DIR and they share one list

Where the caller is (default: what the drop file says):
      --stdio           on standard input/output (a pty or a pipe)
  -H, --socket FD       on the inherited socket FD, speaking telnet
      --raw             that socket carries no telnet protocol
      --charset SET     what the caller's terminal shows: auto (the
                        default) asks the terminal before the first screen
                        and sends UTF-8 when it moves one column for a
                        UTF-8 box line, else CP437; cp437 sends CP437 as it
                        is (terminals made for BBSes, hosts that translate);
                        utf8 always translates CP437 to UTF-8
      --utf8            the same as --charset utf8
  -l, --local           a local session on this terminal; no drop file

The featured BBS, shown in red in every listing (both or neither):
      --featured-name NAME    1 to 26 printable characters
      --featured-phone PHONE  1 to 12 digits and dashes
                        Default: the pair the door was built with.

The sysop's log (off unless given):
      --log FILE        append a line to FILE for every entry a caller adds
                        (time, node, caller, the entry) and every problem
                        with the list; a relative FILE is taken from the
                        folder the door starts in, not from -C

  -h, --help            show this help and exit
  -V, --version         show the version and exit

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
         seconds_text(kInactivityLimit) + R"( (inactivity)
  (With 2 and 4 a socket or serial line is dropped; on standard I/O the
  door just ends and the host takes the caller back.)
   5  the sysop sent the caller back to the BBS
  64  bad command line

More in the manual page, velloquard(6).
)";
}

// Only the first line carries the version, and the text ends in a newline, ready to print as it
// is.
std::string version_text() {
  return std::string("velloquard ") + VQ_VERSION +
         "\nA BBS list door for Linux BBS hosts. See velloquard(6).\n";
}

}  // namespace vq::kit
