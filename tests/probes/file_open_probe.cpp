// Opens each argument with the platform's RegularFile and prints one line for it: "NAME:
// accepted SIZE BYTES" with the bytes from offset 2 to the end (at most 64), or "NAME: refused
// TEXT". The name "pipe" stands for a named pipe that the probe itself serves meanwhile.
// Built only in the Windows build, for a process test under wine.
#include <windows.h>

#include <cstdio>
#include <exception>
#include <string>

#include "platform/platform.h"

namespace {

constexpr const char* kPipeName = R"(\\.\pipe\help-file-open-probe)";

std::string probe(const std::string& path) {
  try {
    const help::platform::RegularFile file(path);
    std::string bytes(64, '\0');
    bytes.resize(file.readAt(2, bytes.data(), bytes.size()));
    return "accepted " + std::to_string(file.size()) + " " + bytes;
  } catch (const std::exception& failure) {
    return std::string("refused ") + failure.what();
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    HANDLE pipe = INVALID_HANDLE_VALUE;
    if (name == "pipe") {
      pipe = CreateNamedPipeA(kPipeName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 512,
                              512, 0, nullptr);
      if (pipe == INVALID_HANDLE_VALUE) {
        std::printf("pipe: no pipe served, error %lu\n", GetLastError());
        continue;
      }
    }
    std::printf("%s: %s\n", name.c_str(), probe(name == "pipe" ? kPipeName : name).c_str());
    if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
  }
  std::fflush(stdout);
  return 0;
}
