// POSIX stand-ins for the Windows interfaces the program uses.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "platform/platform.h"

// Carries out the program's socket, browser, error-box and command-line calls through POSIX. A
// listening socket passes through resolveNumeric, openSocket, bindSocket and listenSocket in that
// order; acceptConnection then yields the sockets that receiveSome and sendAll work on. The
// functions keep no state between calls: a descriptor travels as a SocketHandle, and the caller
// closes it, also after an exception. A failed system call on a socket becomes a
// std::runtime_error, except in shutdownSocket and closeSocket.
extern char** environ;

namespace help::platform {

namespace {

// The descriptor limit the process was started with, read at the first use, which comes before
// startSocketLayer raises it, whichever thread gets here first. Programs this process starts
// get it back: a raised soft limit would pass on to the browser and to every program it starts,
// and programs that use select() break past 1,024 descriptors. Empty when it cannot be read.
const std::optional<rlimit>& startingDescriptorLimit() {
  static const std::optional<rlimit> limit = []() -> std::optional<rlimit> {
    rlimit descriptors{};
    if (getrlimit(RLIMIT_NOFILE, &descriptors) != 0) return std::nullopt;
    return descriptors;
  }();
  return limit;
}

}  // namespace

void startSocketLayer() {
  static std::once_flag started;
  std::call_once(started, [] {
    // Raising the soft limit needs no privilege; when it fails the old limit simply stays.
    const std::optional<rlimit>& starting = startingDescriptorLimit();
    if (starting && starting->rlim_cur < starting->rlim_max) {
      rlimit raised = *starting;
      raised.rlim_cur = raised.rlim_max;
      setrlimit(RLIMIT_NOFILE, &raised);
    }
  });
}

AcceptFailureKind acceptFailureKind(int systemError) {
  switch (systemError) {
    case ECONNABORTED:
    case EPROTO:
    // Network errors already pending on the new connection, which accept(2) says to treat
    // like EAGAIN, by accepting again.
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return AcceptFailureKind::connectionLost;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPERM:  // a firewall rule refused the connection
    case EINTR:
      return AcceptFailureKind::resourcesShort;
    default:
      return AcceptFailureKind::fatal;
  }
}

namespace {

std::string errnoText(const char* call, int error) {
  return std::string(call) + ": " + std::strerror(error);
}

[[noreturn]] void failWithErrno(const char* call) {
  throw std::runtime_error(errnoText(call, errno));
}

// Undoes the widening in openSocket and acceptConnection; both reject negative descriptors first,
// so the value survives the round trip.
int descriptor(SocketHandle socket) {
  return static_cast<int>(socket);
}

}  // namespace

std::vector<SocketAddress> resolveNumeric(const std::string& host, const std::string& service) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  // getaddrinfo returns its own error code instead of relying on errno, so the text comes from
  // gai_strerror.
  if (int code = getaddrinfo(host.c_str(), service.c_str(), &hints, &results); code != 0) {
    throw std::runtime_error(std::string("getaddrinfo: ") + gai_strerror(code));
  }
  std::vector<SocketAddress> addresses;
  // The address bytes are copied because freeaddrinfo releases the whole list below. ai_addrlen
  // sets the size of each copy: 16 bytes for IPv4, 28 for IPv6.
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
  // Close-on-exec keeps sockets out of the browser launcher's process.
  int fd = ::socket(address.family, address.socketType | SOCK_CLOEXEC, address.protocol);
  if (fd < 0) failWithErrno("socket");
  return static_cast<SocketHandle>(fd);
}

void setReuseAddress(SocketHandle socket) {
  // Has to be set before bindSocket; it lets a restarted server take its port while old
  // connections still linger in TIME_WAIT.
  int on = 1;
  if (setsockopt(descriptor(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    failWithErrno("setsockopt(SO_REUSEADDR)");
  }
}

void bindSocket(SocketHandle socket, const SocketAddress& address) {
  if (::bind(descriptor(socket), reinterpret_cast<const sockaddr*>(address.bytes.data()),
             static_cast<socklen_t>(address.bytes.size())) != 0) {
    failWithErrno("bind");
  }
}

void listenSocket(SocketHandle socket) {
  if (::listen(descriptor(socket), SOMAXCONN) != 0) failWithErrno("listen");
}

int localPort(SocketHandle socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(descriptor(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    failWithErrno("getsockname");
  }
  if (address.ss_family == AF_INET6) {
    // The port is stored in network byte order. Port 8080 is 0x1F90, which a little-endian machine
    // reads as 0x901F until ntohs swaps the bytes.
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

AcceptedConnection acceptConnection(SocketHandle listener) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  int fd = -1;
  do {
    length = sizeof peer;
    fd = ::accept4(descriptor(listener), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int error = errno;
    throw AcceptFailure(errnoText("accept", error), acceptFailureKind(error));
  }
  char host[NI_MAXHOST] = "";
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&peer), length, host, sizeof host, nullptr, 0,
                  NI_NUMERICHOST) != 0) {
    host[0] = '\0';
  }
  // Storing a long address can run out of memory: the connection must not outlive its result.
  try {
    return {static_cast<SocketHandle>(fd), host};
  } catch (...) {
    ::close(fd);
    throw;
  }
}

namespace {

// Tuning only: a system that lacks or refuses the option sends the same bytes without it.
void tuneTcp(SocketHandle socket, int option, int value) {
  setsockopt(descriptor(socket), IPPROTO_TCP, option, &value, sizeof value);
}

}  // namespace

void setNoDelay(SocketHandle socket) {
  tuneTcp(socket, TCP_NODELAY, 1);
}

void limitUnsentBytes(SocketHandle socket) {
  tuneTcp(socket, TCP_NOTSENT_LOWAT, static_cast<int>(kMaxSendPart));
}

std::size_t receiveSome(SocketHandle socket, char* buffer, std::size_t capacity) {
  ssize_t received = -1;
  do {
    // A receive interrupted by a signal before any data arrived is repeated; a result of 0 is
    // passed on as the peer's end of data.
    received = ::recv(descriptor(socket), buffer, capacity, 0);
  } while (received < 0 && errno == EINTR);
  if (received < 0) failWithErrno("recv");
  return static_cast<std::size_t>(received);
}

void sendAll(SocketHandle socket, std::span<const std::string_view> pieces,
             const SendProgress& onProgress) {
  constexpr std::size_t kMaxPieces = 16;
  std::size_t first = 0;   // first piece not wholly sent
  std::size_t offset = 0;  // bytes of that piece already sent
  while (first < pieces.size()) {
    iovec vectors[kMaxPieces];
    std::size_t count = 0;
    std::size_t room = kMaxSendPart;
    for (std::size_t i = first; i < pieces.size() && count < kMaxPieces && room > 0; ++i) {
      std::string_view piece = pieces[i].substr(i == first ? offset : 0, room);
      if (piece.empty()) continue;
      vectors[count++] = {const_cast<char*>(piece.data()), piece.size()};
      room -= piece.size();
    }
    if (count == 0) return;
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = count;
    ssize_t sent = ::sendmsg(descriptor(socket), &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      failWithErrno("send");
    }
    if (sent > 0) onProgress();
    // Step over what left, piece by piece.
    auto left = static_cast<std::size_t>(sent);
    while (first < pieces.size()) {
      std::size_t rest = pieces[first].size() - offset;
      if (left < rest) {
        offset += left;
        break;
      }
      left -= rest;
      ++first;
      offset = 0;
    }
  }
}

void shutdownSocket(SocketHandle socket) {
  ::shutdown(descriptor(socket), SHUT_RDWR);
}

void closeSocket(SocketHandle socket) {
  ::close(descriptor(socket));
}

RegularFile::RegularFile(const std::string& path) : path_(path) {
  // Non-blocking, so that a FIFO without a writer opens at once instead of waiting for one;
  // reads of a regular file never wait either way. No terminal becomes this process's own.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  struct stat status {};
  if (fd < 0 || ::fstat(fd, &status) != 0) {
    int error = errno;
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(errnoText(("cannot open " + path).c_str(), error));
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    throw std::runtime_error(path + ": not a regular file");
  }
  handle_ = fd;
  size_ = static_cast<std::uint64_t>(status.st_size);
}

RegularFile::~RegularFile() {
  ::close(static_cast<int>(handle_));
}

std::size_t RegularFile::readAt(std::uint64_t offset, char* buffer, std::size_t capacity) const {
  std::size_t total = 0;
  while (total < capacity) {
    const std::uint64_t at = offset + total;
    if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) break;  // past the end
    ssize_t got = ::pread(static_cast<int>(handle_), buffer + total, capacity - total,
                          static_cast<off_t>(at));
    if (got < 0) {
      int error = errno;
      if (error == EINTR) continue;
      throw std::runtime_error(errnoText(("cannot read " + path_).c_str(), error));
    }
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  return total;
}

namespace {

// The files execvp would try for a program name without a slash, in order: the name in each
// folder of `searchPath`, where an empty folder is the current one.
std::vector<std::string> programFiles(std::string_view name, std::string_view searchPath) {
  std::vector<std::string> files;
  for (;;) {
    const std::size_t end = std::min(searchPath.find(':'), searchPath.size());
    const std::string_view folder = searchPath.substr(0, end);
    files.push_back(folder.empty() ? std::string(name)
                                   : std::string(folder) + "/" + std::string(name));
    if (end == searchPath.size()) return files;
    searchPath.remove_prefix(end + 1);
  }
}

// In the launcher's process, between fork and exec, where only async-signal-safe calls may run
// (another thread may have held the allocator's lock at the fork): the starting descriptor
// limit back, then the first file that executes.
[[noreturn]] void execLauncher(const std::vector<std::string>& files, char* const argv[],
                               const std::optional<rlimit>& limit) {
  if (limit) setrlimit(RLIMIT_NOFILE, &*limit);
  for (const std::string& file : files) execve(file.c_str(), argv, environ);
  _exit(127);
}

}  // namespace

void openUrl(const char* url) {
  // The URL is one argument of xdg-open, never a shell command line.
  char program[] = "xdg-open";
  char* argv[] = {program, const_cast<char*>(url), nullptr};
  // Everything the launcher's process needs is made here, before the fork.
  const char* searchPath = std::getenv("PATH");
  std::vector<std::string> files;
  try {
    files = programFiles(program, searchPath != nullptr ? searchPath : "/bin:/usr/bin");
  } catch (const std::bad_alloc&) {
    return;
  }
  const std::optional<rlimit>& limit = startingDescriptorLimit();
  // xdg-open may not return before the browser quits, so it is not waited for: a middle
  // process starts it and ends at once, and the launcher, orphaned, is reaped by the system's
  // reaper instead of becoming a zombie of this process.
  const pid_t middle = fork();
  if (middle == 0) {
    // _Fork, unlike fork, runs no fork handlers and is async-signal-safe.
    if (_Fork() == 0) execLauncher(files, argv, limit);
    _exit(0);
  }
  if (middle > 0) {
    while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

void showErrorBox(const std::string& caption, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  std::fflush(stderr);
}

std::string commandLineFirstWord() {
  // The kernel gives the arguments here with a zero byte after each one, hence the binary read of
  // the whole file.
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  // For help, zero byte, -p, zero byte the result is help. If the file cannot be read, all is
  // empty and so is the result.
  return all.substr(0, all.find('\0'));
}

}  // namespace help::platform
