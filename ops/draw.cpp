// Screen elements from screens/ on the caller's screen: the kit places the
// cursor for each part, the way the caller's terminal needs it.
#include "ops/flows.hpp"

namespace vq::ops {

void draw(kit::Kit& kit, const screens::Drawing& drawing) {
  for (const screens::Part& part : drawing) {
    if (part.row != 0) kit.od_set_cursor(part.row, part.col);
    kit.od_disp_str(part.bytes);
  }
}

void place(kit::Kit& kit, screens::Place at) { kit.od_set_cursor(at.row, at.col); }

}  // namespace vq::ops
