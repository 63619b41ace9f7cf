// quilmor-sim --serve: the web twin. The emulator runs on this thread; the page's inputs come
// through the web server's queue.
#pragma once

#include <functional>
#include <string>

#include "options.h"

namespace sim::app {

// Where the page's files are: web/ in the source tree.
std::string default_web_dir();

// Runs until interrupted (Ctrl-C, SIGTERM); returns the exit code. Messages go to `fail`.
int serve(const Options& options, const std::function<int(int, const std::string&)>& fail);

}  // namespace sim::app
