// The operating system as this program needs it. One implementation per platform:
// platform_windows.cpp (WinSock, the shell, the message box) and platform_linux.cpp (POSIX).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace help::platform {

// Starts the socket layer once per process; later calls do nothing. On Windows this is
// WinSock at exactly version 1.1; failure raises "Failed to initialise WinSock". On Linux it
// raises the soft limit of open descriptors to the hard limit (best effort), so that a burst of
// connections meets the limit only far later; the programs openUrl starts get the limit the
// process was started with. Windows has no such limit.
void startSocketLayer();

// Sockets, as thin as the system's own calls. Each failure raises std::runtime_error whose text
// names the call and the system's error; which result to use and what to close is the caller's.
using SocketHandle = std::uintptr_t;

// One result of a numeric address resolution.
struct SocketAddress {
  bool ipv6 = false;
  int family = 0;
  int socketType = 0;
  int protocol = 0;
  std::vector<unsigned char> bytes;  // the system's address structure
};

// getaddrinfo with numeric host, numeric service and passive flags, any family, stream sockets.
std::vector<SocketAddress> resolveNumeric(const std::string& host, const std::string& service);
SocketHandle openSocket(const SocketAddress& address);
void setReuseAddress(SocketHandle socket);
void bindSocket(SocketHandle socket, const SocketAddress& address);
// Listens with the largest backlog, SOMAXCONN.
void listenSocket(SocketHandle socket);
// The port a bound socket listens on (tests bind port 0 and ask which port they got).
int localPort(SocketHandle socket);

struct AcceptedConnection {
  SocketHandle socket = 0;
  std::string peerAddress;  // numeric text
};
// What a failed accept means for the listener.
enum class AcceptFailureKind : unsigned char {
  connectionLost,  // the peer reset or aborted that one connection: accept again at once
  resourcesShort,  // descriptors, buffers or memory ran short, or a signal came: passes by itself
  fatal,           // anything else: the listener cannot go on
};
// The kind of an accept failure with the system's error code (errno; WSAGetLastError()).
AcceptFailureKind acceptFailureKind(int systemError);

// A failed accept; the text names the call and the system's error.
class AcceptFailure : public std::runtime_error {
 public:
  AcceptFailure(const std::string& text, AcceptFailureKind kind)
      : std::runtime_error(text), kind_(kind) {}
  AcceptFailureKind kind() const { return kind_; }

 private:
  AcceptFailureKind kind_;
};

// Blocks until the next connection arrives; a failure raises AcceptFailure. Running out of
// memory, while building that failure or the result, raises std::bad_alloc instead; a
// connection already accepted is closed first.
AcceptedConnection acceptConnection(SocketHandle listener);

// Two options that tune only how bytes leave: the bytes are the same without them. Unlike the
// other socket calls here they raise nothing: a system that lacks or refuses one leaves the
// socket as it was, and the connection is served without it.
// Sends each piece at once, without waiting for the peer to acknowledge the last (TCP_NODELAY).
void setNoDelay(SocketHandle socket);
// Lets a blocked send go on as soon as the peer has read some of its bytes. Linux: keeps at
// most kMaxSendPart unsent bytes in the system's queue (TCP_NOTSENT_LOWAT); without it the
// queue grows to megabytes and a blocked send waits until a third of it has drained. Windows
// has no such limit to set: nothing.
void limitUnsentBytes(SocketHandle socket);

// Receives at most `capacity` bytes; 0 means the peer has closed its side.
std::size_t receiveSome(SocketHandle socket, char* buffer, std::size_t capacity);
// The most bytes given to one system send. A blocking send returns only once the system has
// taken all of its bytes, so its progress shows only between calls: at 64 KiB a reader as
// slow as 2.2 KB/s still lets each call end within a 30-second idle period, and an 8 MB
// answer costs 128 calls, nothing beside the copying. One output buffer always fits in a call.
inline constexpr std::size_t kMaxSendPart = 64 * 1024;
// Called after every system send that moved bytes.
using SendProgress = std::function<void()>;
// Sends every byte of the pieces, in order, as few system sends as the platform allows (one
// gathered send of at most kMaxSendPart bytes where it can), reporting progress after each.
// A closed peer is an error, never a signal.
void sendAll(SocketHandle socket, std::span<const std::string_view> pieces,
             const SendProgress& onProgress);
// Ends both directions; a thread blocked in a receive or a send on the socket wakes up.
// Errors are ignored.
void shutdownSocket(SocketHandle socket);
// Errors are ignored.
void closeSocket(SocketHandle socket);

// A regular file opened for reading, closed when this goes. What the opened file is decides,
// not its name, and opening never waits: a folder, a FIFO (even one without a writer), a
// device, a pipe or a console is refused before a byte of it is read.
class RegularFile {
 public:
  // Raises std::runtime_error: "cannot open PATH: …" when the system refuses to open it,
  // "PATH: not a regular file" when it opens as anything else.
  explicit RegularFile(const std::string& path);
  ~RegularFile();
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  // The size when it was opened.
  std::uint64_t size() const { return size_; }
  // Reads up to `capacity` bytes from `offset` on; fewer only at the file's end, none past it.
  // A failure raises "cannot read PATH: …".
  std::size_t readAt(std::uint64_t offset, char* buffer, std::size_t capacity) const;

 private:
  std::intptr_t handle_ = -1;  // the descriptor (Linux) or the HANDLE (Windows)
  std::uint64_t size_ = 0;
  std::string path_;
};

// Asks the system to open `url` in the user's browser and returns once the launch is on its
// way, without waiting for the browser. The outcome is not reported. Linux: starts xdg-open with
// the URL as its one argument and the descriptor limit the process was started with, and leaves
// no child process behind; Windows: ShellExecuteA.
void openUrl(const char* url);

// Shows an error to the user and returns when it has been dismissed (Windows: a task-modal
// message box; Linux: caption and text on standard error).
void showErrorBox(const std::string& caption, const std::string& text);

// The first word of the process's command line as the run time splits it (quotes removed).
std::string commandLineFirstWord();

}  // namespace help::platform
