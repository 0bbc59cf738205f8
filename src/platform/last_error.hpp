#pragma once
// The reason the last failed system call on this thread gave, as the bridge's failure texts are written.
#include <string>

namespace tsb::platform {

// errno (GetLastError on Windows) in words: a lower-case first letter, no closing full stop or line break.
std::string lastErrorText();

}  // namespace tsb::platform
