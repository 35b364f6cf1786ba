// velloquard: the BBS list door. The door takes its own options (the
// featured BBS) off the command line; the kit takes the rest.
#include "door/run.hpp"

int main(int argc, char** argv) {
  vq::kit::SystemClock clock;
  return vq::door::run_door(std::vector<std::string>(argv, argv + argc), clock);
}
