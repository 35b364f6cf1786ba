// Every drop-file reader on the same bytes: none may crash, hang or read
// past its input, and what they return must be sane.
#include "kit/dropfile.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace vq::kit;

namespace {

void check(const std::optional<DropInfo>& info) {
  if (!info) return;
  // A name that ends in a space would show on the caller's screen as typed
  // by the host; the readers promise to trim it.
  if (!info->user_name.empty() && info->user_name.back() == ' ') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check(parse_door32(bytes));
  check(parse_door_sys(bytes));
  check(parse_dorinfo(bytes, size > 0 ? data[0] % 12 : 1));
  check(parse_chain_txt(bytes));
  check(parse_sfdoors(bytes));
  check(parse_callinfo(bytes));
  // The first line doubles as a file name for the DORINFOn.DEF matcher.
  const int node = dorinfo_node_from_name(bytes.substr(0, bytes.find('\n')));
  if (node < 0) std::abort();
  return 0;
}
