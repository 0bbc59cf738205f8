#pragma once
// Keeping two threads that take turns on one processor. The device worker and the device host's library
// thread hand each call back and forth and never run at the same time; on one processor each hand-over
// is a local wake-up, while across processors it is an interrupt to wake the other one, which costs more
// than a short call itself (by far so in a virtual machine).
#include <optional>

namespace tsb::platform {

// The processor for such a pair: the last one this process may run on. Nothing when it may run on only
// one, or when that cannot be told.
std::optional<int> turnTakingProcessor();

// Keeps the calling thread on `processor`: bound to it on Linux, its preferred processor on Windows (the
// scheduler may still move it when that one is busy). False when the system refuses.
bool keepThreadOn(int processor);

// Lets the calling thread run on any processor this process may use again. A thread started by one that
// is kept on a processor inherits that on Linux, and so does a child process.
void letThreadRunAnywhere();

}  // namespace tsb::platform
