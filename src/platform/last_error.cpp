/*
 * Turns the calling thread's last system error into text that fits inside a longer failure
 * message; ask for it before another system call can change the error code.
 */
#include "platform/last_error.hpp"

#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#endif

namespace tsb::platform {

std::string lastErrorText() {
#ifdef _WIN32
  std::string text = std::system_category().message(static_cast<int>(GetLastError()));
#else
  std::string text = std::generic_category().message(errno);
#endif
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  return text;
}

}  // namespace tsb::platform
