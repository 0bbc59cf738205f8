#pragma once
// The process's spine: start-up, serving (window or headless), shutdown. Returns the exit code.
namespace tsb::app {

int run();

}  // namespace tsb::app
