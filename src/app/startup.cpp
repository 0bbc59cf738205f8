#include "app/startup.hpp"

namespace tsb::app {

int run() { return 0; }

}  // namespace tsb::app
