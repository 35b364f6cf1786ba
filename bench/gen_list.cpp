// Writes a list file of any size in the door's own record layout, the same
// bytes for the same arguments: gen_list LINES [SEED] > BBS.TXT
//
// Names come from a fixed word list (none of them holds "QUASAR", the term
// the benchmark searches for), numbers from 200-000-0000 to 989-999-9999
// (so 999-999-9999, the key it checks, is never listed).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::uint64_t next(std::uint64_t& state) {  // splitmix64
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

constexpr const char* kWords[] = {
    "Lantern", "Frost",   "Harbor", "Aurora", "Copper", "Kettle", "Night",  "Owl",
    "Cellar",  "Byte",    "Modem",  "Dragon", "Castle", "Silver", "Pixel",  "Thunder",
    "Cyber",   "Dungeon", "Mystic", "Orbit",  "Rusty",  "Anchor", "Neon",   "Falcon",
    "Static",  "Vortex",  "Ember",  "Lair",   "Board",  "Tavern", "Signal", "Echo",
    "Galaxy",  "Haven",   "Iron",   "Jade",   "Kilo",   "Lunar",  "Matrix", "Nexus",
    "Oasis",   "Phantom", "Raven",  "Summit", "Temple", "Utopia", "Wizard", "Zenith"};
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: gen_list LINES [SEED] > BBS.TXT\n");
    return 64;
  }
  const long long lines = std::strtoll(argv[1], nullptr, 10);
  std::uint64_t state = argc == 3 ? std::strtoull(argv[2], nullptr, 10) : 1994;
  constexpr std::size_t kWordCount = sizeof kWords / sizeof kWords[0];

  std::string out;
  out.reserve(1 << 20);
  char record[128];
  for (long long i = 0; i < lines; ++i) {
    const std::uint64_t r = next(state);
    std::string name = kWords[r % kWordCount];
    const char* second = kWords[(r >> 8) % kWordCount];
    if (name.size() + 1 + std::strlen(second) <= 15) name += std::string(" ") + second;
    const std::uint64_t p = next(state);
    const std::uint64_t t = next(state);
    std::snprintf(record, sizeof record,
                  "%-26s%03u-%03u-%04u   Added %s %s %02u %02u:%02u:%02u %4u\r\n", name.c_str(),
                  static_cast<unsigned>(200 + p % 790), static_cast<unsigned>((p >> 10) % 1000),
                  static_cast<unsigned>((p >> 20) % 10000), kDays[t % 7], kMonths[(t >> 3) % 12],
                  static_cast<unsigned>(1 + (t >> 7) % 28), static_cast<unsigned>((t >> 12) % 24),
                  static_cast<unsigned>((t >> 17) % 60), static_cast<unsigned>((t >> 23) % 60),
                  static_cast<unsigned>(1994 + (t >> 29) % 33));
    out += record;
    if (out.size() >= (1 << 20) - 128) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
