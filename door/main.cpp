// velloquard: the BBS list door. The kit takes the command line; the door
// itself has no options of its own.
#include "door/run.hpp"

int main(int argc, char** argv) {
  vq::kit::SystemClock clock;
  return vq::door::run_door(std::vector<std::string>(argv, argv + argc), clock);
}
