/*
 * Puts a shell script named xdg-open in a fresh temporary folder at the front of PATH, so that a
 * lookup of that name finds the script first. Each run appends its process number and descriptor
 * limits to a text file, which starts() polls and parses. The destructor needs that file to find
 * launchers still running, so it removes the folder last.
 */
#include "support/launcher_stand_in.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/eventually.h"

namespace help::support {

LauncherStandIn::LauncherStandIn(const std::string& then) {
  const char* temp = std::getenv("TMPDIR");
  std::string folder = std::string(temp != nullptr ? temp : "/tmp") + "/launcher-XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = folder;
  record_ = folder_ + "/starts.txt";
  const std::string script = folder_ + "/xdg-open";
  // `$$` is the shell's own process number and stays the same across an exec in `then`, so the
  // recorded number also fits the command that replaced the shell.
  std::ofstream(script) << "#!/bin/sh\necho \"$$ $(ulimit -Sn) $(ulimit -Hn)\" >> '" << record_
                        << "'\n"
                        << then << "\n";
  chmod(script.c_str(), 0755);
  const char* path = std::getenv("PATH");
  hadPath_ = path != nullptr;
  if (hadPath_) oldPath_ = path;
  setenv("PATH", (folder_ + ":" + oldPath_).c_str(), 1);
  EXPECT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
}

LauncherStandIn::~LauncherStandIn() {
  if (hadPath_) {
    setenv("PATH", oldPath_.c_str(), 1);
  } else {
    unsetenv("PATH");
  }
  // A zero time-out still reads the record, since eventually() tests its condition before it looks
  // at the clock.
  for (const LauncherStart& start : starts(std::chrono::milliseconds(0))) {
    // Only a child of this process, whose number no other process can have taken yet.
    if (waitpid(start.pid, nullptr, WNOHANG) == 0) {
      kill(start.pid, SIGKILL);
      waitpid(start.pid, nullptr, 0);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::vector<LauncherStart> LauncherStandIn::starts(std::chrono::milliseconds timeout) const {
  std::vector<LauncherStart> found;
  eventually(
      [&] {
        found.clear();
        std::ifstream record(record_);
        std::string line;
        // getline sets eof when the file ends before a newline, so a line still being written is
        // left out.
        while (std::getline(record, line) && !record.eof()) {  // whole lines only
          LauncherStart start;
          std::istringstream(line) >> start.pid >> start.softLimit >> start.hardLimit;
          found.push_back(start);
        }
        return !found.empty();
      },
      timeout);
  return found;
}

}  // namespace help::support
