// Drop files: finding the one the host wrote and reading what the door kit
// needs from it (who the caller is, how long they may stay, which channel
// they are on). The readers and the choice among a folder's files are pure
// functions; only load_drop_file touches the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/screen_mode.hpp"

namespace vq::kit {

// How the drop file says the caller is connected, before the kit checks
// what the process really inherited.
enum class CommType { local, serial, telnet };

struct DropInfo {
  std::string
      format;  // "DOOR32.SYS", "DOOR.SYS", "DORINFO", "CHAIN.TXT", "SFDOORS.DAT", "CALLINFO.BBS"
  std::string user_name;  // display name: alias when present, else real name; no trailing space
  std::string location;   // empty when the format has none
  int node = 0;           // 0 when the file does not say
  std::optional<long>
      seconds_left;  // as written (minutes converted), not clamped; none when unreadable
  ScreenMode mode = ScreenMode::ansi;
  CommType comm = CommType::local;
  int handle = -1;      // DOOR32.SYS line 2 (socket or serial handle); -1 when absent
  int com_port = 0;     // n of "COMn"; 0 for local
  long port_speed = 0;  // rate to open a serial port at (DTE rate); 0 when unknown
};

// Readers, one per format. They never fail on short, long, odd files: a
// missing line becomes "unknown". They return nothing only when the file
// lacks what the door cannot live without (a user name; for DOOR32.SYS the
// comm type).
std::optional<DropInfo> parse_door32(std::string_view bytes);
std::optional<DropInfo> parse_door_sys(std::string_view bytes);
std::optional<DropInfo> parse_dorinfo(std::string_view bytes, int node_from_name);
std::optional<DropInfo> parse_chain_txt(std::string_view bytes);
std::optional<DropInfo> parse_sfdoors(std::string_view bytes);
std::optional<DropInfo> parse_callinfo(std::string_view bytes);

// The node that a DORINFOn.DEF name stands for ("DORINFO1.DEF" -> 1,
// "DORINFO0.DEF" -> 10, "DORINFOA.DEF" -> 11); 0 when the name is not one.
int dorinfo_node_from_name(std::string_view file_name);

// A regular file in a folder: its name and when it was last written (whole
// seconds, any epoch).
struct ListedFile {
  std::string name;
  long long seconds = 0;
};

// Picks from a folder's files (names matched case-insensitively) DOOR32.SYS,
// DOOR.SYS, DORINFOn.DEF (n for `node`, default 1), CHAIN.TXT, SFDOORS.DAT or
// CALLINFO.BBS; when several are there, the newest wins, and among files of
// the same second the format listed first. Returns the name as listed.
std::optional<std::string> pick_drop_file(const std::vector<ListedFile>& listing, int node);

struct DropLoad {
  std::optional<DropInfo> info;
  std::filesystem::path path;  // the file that was read (when one was found)
  std::string error;           // why nothing could be read, for the sysop
};

// `file_or_dir` names a drop file or a folder to search. The format is taken
// from the file name (case-insensitive); an unknown name is recognised by
// content. Unreadable or unusable files give an error, never an exception.
DropLoad load_drop_file(const std::filesystem::path& file_or_dir, int node);

}  // namespace vq::kit
