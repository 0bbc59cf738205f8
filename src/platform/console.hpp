#pragma once
// The console the bridge runs in, where there is one. On Windows the bridge is a console program: the
// console is the operator's sight of the log and the plain way to stop it. Elsewhere these do nothing.
#include <string>

namespace tsb::platform {

// Gives the console window a title; nothing when the process has no console.
void setConsoleTitle(const std::string& title);

// True when this process is the only one on its console: Explorer or the Start menu opened the console for
// it, so closing that window ends the bridge and nothing else. False under a terminal, without a console,
// and on Linux.
bool aloneOnConsole();

// Hides the console window (for a process alone on it once another window shows the bridge).
void hideConsole();

}  // namespace tsb::platform
