#pragma once
// The process's spine: start-up, serving (window or headless), shutdown. Returns the exit code.
namespace tsb::app {

// What the command line asks of the bridge.
struct RunOptions {
  // --minimized: the window opens minimized (the start with the system does so, to leave the
  // point-of-sale screen uncovered).
  bool minimized = false;
};

// The options on the command line (argv[0] is the program); other arguments are left alone.
RunOptions parseRunOptions(int argc, char** argv);

int run(const RunOptions& options = {});

}  // namespace tsb::app
