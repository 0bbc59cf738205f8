#pragma once
// The bridge's own fatal faults (a segmentation fault, an abort, an unhandled structured exception on
// Windows) still leave one crash-log entry naming the call in flight. The entry is written from the fault
// handler with calls that are safe there: no allocation, no lock, no C++ stream.
#include <filesystem>
#include <string_view>

namespace tsb::platform {

// Installs the handlers; `crashLog` is the crash-log file the entry is appended to. Once per process. The
// handler only appends: keeping the file within its bound is left to the next ordinary entry or start-up.
void installFatalFaultHandlers(const std::filesystem::path& crashLog);

// The call in flight as the entry names it ("[req=…] export [signature]"); empty when none. Cut to a few
// hundred bytes. Any thread.
void setCallInFlight(std::string_view text);

}  // namespace tsb::platform
