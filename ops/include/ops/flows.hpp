// What the caller does from the menu: the add form and the two listings.
#pragma once

#include <string_view>

#include "kit/od.hpp"
#include "ops/run_state.hpp"
#include "screens/screens.hpp"

namespace vq::ops {

// How long the caller's line about list trouble (and about a missing list at
// start-up) stays before the door goes on: long enough to be read, and a key
// ends it sooner.
inline constexpr int kListTroubleShownMs = 3000;

// One line on standard error (which hosts log) naming the file at fault by
// its full path and what went wrong. The door's log gets the same, when
// there is one.
void tell_sysop_list_trouble(RunState& st, const list::Error& why);
// The lines held back while the session had the terminal (see RunState).
void tell_held_sysop_lines(RunState& st);

// Puts a screen element on the caller's screen, each part at its place.
void draw(kit::Kit& kit, const screens::Drawing& drawing);
// Puts the cursor at `at`.
void place(kit::Kit& kit, screens::Place at);

// Draws the add panel beside the menu, reads a name and a phone number,
// refuses a listed number, confirms and appends. Returns to the menu's idle state.
void add_form(kit::Kit& kit, RunState& st);
// Every line of the list, 20 to a page. Returns to the menu's full redraw.
void view_list(kit::Kit& kit, RunState& st);
// The lines holding a term, ignoring case, 20 matches to a page. Returns to
// the menu's full redraw.
void search_list(kit::Kit& kit, RunState& st);

}  // namespace vq::ops
