#pragma once
// Ending the process when an orderly exit could hang.
namespace tsb::platform {

// Ends the process at once with the exit code: no destructor, no exit handler and no library unload
// notification runs, so nothing waits for a thread that is stuck and no library is freed under it. Lines
// already handed to the operating system (every log line is) are kept.
[[noreturn]] void endProcessNow(int exitCode);

}  // namespace tsb::platform
