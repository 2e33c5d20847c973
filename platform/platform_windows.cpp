// The Windows interfaces: WinSock, the shell and the message box.
// WinSock first: windows.h must not pull in the old winsock.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <algorithm>
#include <climits>
#include <mutex>
#include <stdexcept>

#include "platform/platform.h"

namespace help::platform {

namespace {
// Carries out the program's socket, browser, error-box and command-line calls through WinSock and
// the Windows API. startSocketLayer must have succeeded before the other socket functions are
// used; a listener then goes through resolveNumeric, openSocket, bindSocket and listenSocket, and
// acceptConnection yields the sockets for receiveSome and sendAll. The state kept here is the flag
// that guards the start; error codes come from WinSock's last error for the calling thread.
// Closing a socket is left to the caller, also after an exception.
constexpr WORD kSocketVersion = 0x0101;
}

void startSocketLayer() {
  static std::once_flag started;
  // Concurrent first callers wait for the one that runs the start. If it throws, the flag stays
  // unset, so the next call tries again.
  std::call_once(started, [] {
    WSADATA data{};
    if (WSAStartup(kSocketVersion, &data) != 0) {
      throw std::runtime_error("Failed to initialise WinSock");
    }
    // WSAStartup can succeed and still grant a version other than the one asked for, so the
    // granted one is compared as well.
    if (data.wVersion != kSocketVersion) {
      // Balances the WSAStartup that succeeded; without it a retry would add another reference to
      // the library.
      WSACleanup();
      throw std::runtime_error("Failed to initialise WinSock");
    }
  });
}

AcceptFailureKind acceptFailureKind(int systemError) {
  switch (systemError) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENOTCONN:  // wine: the connection was taken, then found reset
      return AcceptFailureKind::connectionLost;
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSAEINTR:
    case WSAEWOULDBLOCK:
      return AcceptFailureKind::resourcesShort;
    default:
      return AcceptFailureKind::fatal;
  }
}

namespace {

std::string socketErrorText(const char* call, int error) {
  return std::string(call) + " failed with WinSock error " + std::to_string(error);
}

[[noreturn]] void failWithSocketError(const char* call) {
  throw std::runtime_error(socketErrorText(call, WSAGetLastError()));
}

// SOCKET is an unsigned integer as wide as a pointer, so the conversion loses nothing in 64-bit
// builds either.
SOCKET handleOf(SocketHandle socket) {
  return static_cast<SOCKET>(socket);
}

}  // namespace

std::vector<SocketAddress> resolveNumeric(const std::string& host, const std::string& service) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  // The error code is the return value itself, so it goes into the text directly and
  // WSAGetLastError is not asked.
  if (int code = getaddrinfo(host.c_str(), service.c_str(), &hints, &results); code != 0) {
    throw std::runtime_error("getaddrinfo failed with WinSock error " + std::to_string(code));
  }
  std::vector<SocketAddress> addresses;
  // Each address is copied into its own vector, since the list is gone after freeaddrinfo.
  for (const addrinfo* result = results; result != nullptr; result = result->ai_next) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(result->ai_addr);
    addresses.push_back({result->ai_family == AF_INET6,
                         result->ai_family,
                         result->ai_socktype,
                         result->ai_protocol,
                         {bytes, bytes + result->ai_addrlen}});
  }
  freeaddrinfo(results);
  return addresses;
}

SocketHandle openSocket(const SocketAddress& address) {
  SOCKET socket = ::socket(address.family, address.socketType, address.protocol);
  // SOCKET is unsigned, so a test for a negative value would never be true; failure is the one
  // value INVALID_SOCKET.
  if (socket == INVALID_SOCKET) failWithSocketError("socket");
  return static_cast<SocketHandle>(socket);
}

void setReuseAddress(SocketHandle socket) {
  // The option is read as a four-byte BOOL, passed through a char pointer; it must be set before
  // bindSocket to affect the bind.
  BOOL on = TRUE;
  if (setsockopt(handleOf(socket), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on),
                 sizeof on) != 0) {
    failWithSocketError("setsockopt(SO_REUSEADDR)");
  }
}

void bindSocket(SocketHandle socket, const SocketAddress& address) {
  if (::bind(handleOf(socket), reinterpret_cast<const sockaddr*>(address.bytes.data()),
             static_cast<int>(address.bytes.size())) != 0) {
    failWithSocketError("bind");
  }
}

void listenSocket(SocketHandle socket) {
  if (::listen(handleOf(socket), SOMAXCONN) != 0) failWithSocketError("listen");
}

int localPort(SocketHandle socket) {
  sockaddr_storage address{};
  int length = sizeof address;
  // Needs a bound socket: on one that was only opened, getsockname fails and this throws.
  if (getsockname(handleOf(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    failWithSocketError("getsockname");
  }
  if (address.ss_family == AF_INET6) {
    // ntohs restores the host's byte order: port 80 is stored as bytes 00 50, which a
    // little-endian machine would read as 20480.
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

AcceptedConnection acceptConnection(SocketHandle listener) {
  sockaddr_storage peer{};
  int length = sizeof peer;
  SOCKET socket = ::accept(handleOf(listener), reinterpret_cast<sockaddr*>(&peer), &length);
  if (socket == INVALID_SOCKET) {
    int error = WSAGetLastError();
    throw AcceptFailure(socketErrorText("accept", error), acceptFailureKind(error));
  }
  char host[NI_MAXHOST] = "";
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&peer), length, host, sizeof host, nullptr, 0,
                  NI_NUMERICHOST) != 0) {
    host[0] = '\0';
  }
  // Storing a long address can run out of memory: the connection must not outlive its result.
  try {
    return {static_cast<SocketHandle>(socket), host};
  } catch (...) {
    ::closesocket(socket);
    throw;
  }
}

void setNoDelay(SocketHandle socket) {
  // Tuning only: a system that refuses the option sends the same bytes without it.
  BOOL on = TRUE;
  setsockopt(handleOf(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
             sizeof on);
}

void limitUnsentBytes(SocketHandle) {}

std::size_t receiveSome(SocketHandle socket, char* buffer, std::size_t capacity) {
  // recv takes its length as an int, so a larger capacity is cut to INT_MAX; unclamped, 3 GiB
  // would turn into a negative length. The caller simply gets fewer bytes.
  int received = ::recv(handleOf(socket), buffer,
                        static_cast<int>(std::min<std::size_t>(capacity, INT_MAX)), 0);
  // SOCKET_ERROR is -1 and must be caught before the cast, which would make it a huge byte count.
  if (received == SOCKET_ERROR) failWithSocketError("recv");
  return static_cast<std::size_t>(received);
}

void sendAll(SocketHandle socket, std::span<const std::string_view> pieces,
             const SendProgress& onProgress) {
  // The 1.1 interface has no gathered send: one send per piece, in order, each of at most
  // kMaxSendPart bytes.
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      int sent = ::send(handleOf(socket), piece.data(),
                        static_cast<int>(std::min(piece.size(), kMaxSendPart)), 0);
      if (sent == SOCKET_ERROR) failWithSocketError("send");
      piece.remove_prefix(static_cast<std::size_t>(sent));
      if (sent > 0) onProgress();
    }
  }
}

void shutdownSocket(SocketHandle socket) {
  // A shutdown alone does not wake a receive or send already blocked in another thread here
  // (checked under wine): cancel that pending call too. Later calls fail on the shut socket.
  ::shutdown(handleOf(socket), SD_BOTH);
  // The null pointer cancels all pending operations on this handle, whichever thread of the
  // process started them. Shutting down first matters: a woken thread that tries again then meets
  // a shut socket and does not block anew.
  CancelIoEx(reinterpret_cast<HANDLE>(handleOf(socket)), nullptr);
}

void closeSocket(SocketHandle socket) {
  ::closesocket(handleOf(socket));
}

namespace {

std::string systemErrorText(const std::string& what, DWORD error) {
  return what + ": system error " + std::to_string(error);
}

HANDLE fileHandle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

RegularFile::RegularFile(const std::string& path) : path_(path) {
  // Opening does not wait on a pipe (a busy one fails at once), and a folder does not open
  // without backup semantics; NUL, CON and pipes open, and their handle's type tells them apart.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw std::runtime_error(systemErrorText("cannot open " + path, GetLastError()));
  }
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    throw std::runtime_error(path + ": not a regular file");
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) {
    DWORD error = GetLastError();
    CloseHandle(file);
    throw std::runtime_error(systemErrorText("cannot open " + path, error));
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
  size_ = static_cast<std::uint64_t>(size.QuadPart);
}

RegularFile::~RegularFile() {
  CloseHandle(fileHandle(handle_));
}

std::size_t RegularFile::readAt(std::uint64_t offset, char* buffer, std::size_t capacity) const {
  std::size_t total = 0;
  while (total < capacity) {
    const std::uint64_t at = offset + total;
    if (at > static_cast<std::uint64_t>(LLONG_MAX)) break;  // past the end
    OVERLAPPED where{};  // on a synchronous handle: only the offset to read at
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    const auto wanted = static_cast<DWORD>(std::min<std::size_t>(capacity - total, MAXDWORD));
    DWORD got = 0;
    if (!ReadFile(fileHandle(handle_), buffer + total, wanted, &got, &where)) {
      DWORD error = GetLastError();
      if (error == ERROR_HANDLE_EOF) break;
      throw std::runtime_error(systemErrorText("cannot read " + path_, error));
    }
    if (got == 0) break;
    total += got;
  }
  return total;
}

void openUrl(const char* url) {
  // The open verb passes the URL to the program registered for its scheme. The returned code is
  // dropped, so a failure goes unnoticed.
  ShellExecuteA(nullptr, "open", url, nullptr, nullptr, SW_SHOWNORMAL);
}

void showErrorBox(const std::string& caption, const std::string& text) {
  // MessageBoxA takes the text before the caption, the reverse of this function's parameters. With
  // no owner window, MB_TASKMODAL disables the calling thread's other top-level windows until the
  // box is closed.
  MessageBoxA(nullptr, text.c_str(), caption.c_str(), MB_OK | MB_ICONERROR | MB_TASKMODAL);
}

std::string commandLineFirstWord() {
  // The run time's rule for the program name: a quoted first word ends at the next quote,
  // an unquoted one at the first blank or tab.
  const char* line = GetCommandLineA();
  std::string word;
  // The line "C:\My Help\help.exe" -p gives C:\My Help\help.exe, with the blank kept and the
  // quotes dropped; help.exe -p gives help.exe. Without a closing quote the word runs to the end
  // of the line, and a line that starts with a blank gives an empty word.
  if (*line == '"') {
    for (++line; *line != '\0' && *line != '"'; ++line) word.push_back(*line);
  } else {
    for (; *line != '\0' && *line != ' ' && *line != '\t'; ++line) word.push_back(*line);
  }
  return word;
}

}  // namespace help::platform
