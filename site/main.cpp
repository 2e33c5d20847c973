// The program's entry: the start page from the command line, the site handler, and the help
// server until no page is open any more.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "common/report_error.h"
#include "server/help_server.h"
#include "site/start_page.h"
#include "site/static_site.h"

#ifdef _WIN32
// Turns on the C run time's wildcard expansion of the command line's words.
int _dowildcard = -1;
#endif

namespace {

// Ends the process at once: the server and connection threads are abandoned, and running
// static destructors under them could pull constants away from a request still being served.
[[noreturn]] void endProcess(int exitCode) {
  std::fflush(nullptr);
  std::_Exit(exitCode);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    help::serveHelp(help::chooseStartPage(arguments), help::makeHelpApplication());
  } catch (...) {
    help::reportUncaughtError(std::current_exception());
    endProcess(1);
  }
  endProcess(0);
}
