// POSIX stand-ins for the Windows interfaces the program uses.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "platform/platform.h"

extern char** environ;

namespace help::platform {

void startSocketLayer() {}

void openUrl(const char* url) {
  // The URL is one argument of xdg-open, never a shell command line.
  char program[] = "xdg-open";
  char* argv[] = {program, const_cast<char*>(url), nullptr};
  pid_t child = 0;
  if (posix_spawnp(&child, program, nullptr, nullptr, argv, environ) == 0) {
    int status = 0;
    waitpid(child, &status, 0);
  }
}

void showErrorBox(const std::string& caption, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  std::fflush(stderr);
}

std::string commandLineFirstWord() {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  return all.substr(0, all.find('\0'));
}

}  // namespace help::platform
