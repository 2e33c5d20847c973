// The Windows interfaces: WinSock, the shell and the message box.
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include <mutex>
#include <stdexcept>

#include "platform/platform.h"

namespace help::platform {

namespace {
constexpr WORD kSocketVersion = 0x0101;
}

void startSocketLayer() {
  static std::once_flag started;
  std::call_once(started, [] {
    WSADATA data{};
    if (WSAStartup(kSocketVersion, &data) != 0) {
      throw std::runtime_error("Failed to initialise WinSock");
    }
    if (data.wVersion != kSocketVersion) {
      WSACleanup();
      throw std::runtime_error("Failed to initialise WinSock");
    }
  });
}

void openUrl(const char* url) {
  ShellExecuteA(nullptr, "open", url, nullptr, nullptr, SW_SHOWNORMAL);
}

void showErrorBox(const std::string& caption, const std::string& text) {
  MessageBoxA(nullptr, text.c_str(), caption.c_str(), MB_OK | MB_ICONERROR | MB_TASKMODAL);
}

std::string commandLineFirstWord() {
  // The run time's rule for the program name: a quoted first word ends at the next quote,
  // an unquoted one at the first blank or tab.
  const char* line = GetCommandLineA();
  std::string word;
  if (*line == '"') {
    for (++line; *line != '\0' && *line != '"'; ++line) word.push_back(*line);
  } else {
    for (; *line != '\0' && *line != ' ' && *line != '\t'; ++line) word.push_back(*line);
  }
  return word;
}

}  // namespace help::platform
