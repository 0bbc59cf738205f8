#pragma once
#include <string>

namespace tsb::platform {

// The folder holding the running executable, as UTF-8 text; "." when its path cannot be determined.
std::string exeDir();

// The running executable's full path as UTF-8 text; empty when it cannot be determined.
std::string exePath();

}  // namespace tsb::platform
