// How the caller's terminal takes screen control: the drop file says, the
// session draws accordingly.
#pragma once

namespace vq::kit {

enum class ScreenMode { plain, ansi, avatar };

}  // namespace vq::kit
