// The run state: created by main for the whole run and handed by reference
// to the flows, which work on it directly. The names are the door's own.
#pragma once

#include <array>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "list/list_file.hpp"
#include "list/store.hpp"
#include "ops/door_log.hpp"
#include "screens/screens.hpp"

namespace vq::ops {

struct RunState {
  std::time_t lt = 0;      // when this run started (64-bit)
  std::tm ptr{};           // lt as local time: the "Added" stamp of this run's entries
  list::PageCount pages;   // the view's "of" total and the lines on its last page
  long long cur_page = 0;  // listing page on screen; 0 at the menu
  char command = 0;        // the key last read at a menu or prompt
  std::string bbs_name;    // the add form's name, the search term
  std::string area_code;
  std::string prefix;
  std::string last_four;
  std::array<char, list::kLineBuffer> reading{};  // the listings' piece as read
  std::string reader;                             // the search's upper-cased copy of it
  screens::Featured featured;                     // the BBS every listing shows in red
  std::unique_ptr<list::ListStore> store;         // the list the flows read and add to
  std::unique_ptr<list::ListStream> list;         // the list file while a listing has it open
  DoorLog log;                                    // --log: who added what, and list problems
  // Run by hand, standard error is the screen the session is drawn on: the
  // sysop's lines wait here until the terminal has been given back.
  bool hold_sysop_lines = false;
  std::vector<std::string> held_sysop_lines;
};

}  // namespace vq::ops
