// The operating system as this program needs it. One implementation per platform:
// platform_windows.cpp (WinSock, the shell, the message box) and platform_linux.cpp (POSIX).
#pragma once

#include <string>

namespace help::platform {

// Starts the socket layer once per process; later calls do nothing. On Windows this is
// WinSock at exactly version 1.1; failure raises "Failed to initialise WinSock".
void startSocketLayer();

// Asks the system to open `url` in the user's browser. The outcome is not reported.
void openUrl(const char* url);

// Shows an error to the user and returns when it has been dismissed (Windows: a task-modal
// message box; Linux: caption and text on standard error).
void showErrorBox(const std::string& caption, const std::string& text);

// The first word of the process's command line as the run time splits it (quotes removed).
std::string commandLineFirstWord();

}  // namespace help::platform
