/*
 * Wraps a blocking loopback socket and puts a poll before each read, so that no wait outlasts its
 * time. The reading methods all go through receiveSome, which sets closed_ when recv reports an
 * end or an error; their loops work against one deadline fixed at the start, not a fresh time-out
 * per read. closed_ speaks of the peer only, while a socket_ of -1 means this side holds no
 * socket.
 */
#include "support/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace help::support {

RawClient::RawClient(int port, int receiveBufferSize) {
  socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) throw std::runtime_error("socket failed");
  if (receiveBufferSize != 0) {
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &receiveBufferSize, sizeof receiveBufferSize);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // No destructor runs for an object whose constructor throws, so the descriptor has to be
    // closed here.
    ADD_FAILURE() << "cannot connect to 127.0.0.1:" << port;
    ::close(socket_);
    socket_ = -1;
    throw std::runtime_error("connect failed");
  }
}

RawClient::~RawClient() {
  close();
}

void RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
    // would by default end the whole test process. The call may take only part of the bytes, so
    // the loop offers the rest again.
    ssize_t sent = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "send failed: errno " << errno;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

bool RawClient::receiveSome(std::string& out, std::chrono::milliseconds timeout,
                            std::size_t capacity) {
  if (closed_ || socket_ < 0) return false;
  pollfd waiting{socket_, POLLIN, 0};
  int ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
  // Zero is a time-out and a negative value a failed poll. Neither says that the peer has closed,
  // so closed_ stays as it is.
  if (ready <= 0) return false;
  char buffer[65536];
  ssize_t got = ::recv(socket_, buffer, std::min(capacity, sizeof buffer), 0);
  if (got <= 0) {
    closed_ = true;  // closed, or reset
    return false;
  }
  out.append(buffer, static_cast<std::size_t>(got));
  return true;
}

std::string RawClient::receive(std::size_t count, std::chrono::milliseconds timeout) {
  return receiveSteadily(count, 65536, 0ms, timeout);
}

std::string RawClient::receiveSteadily(std::size_t count, std::size_t step,
                                       std::chrono::milliseconds pause,
                                       std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Never asks for more than is still missing, so bytes after `count` stay in the socket for the
    // next call. With a count of 100 and a step of 30, full reads take 30, 30, 30 and then 10.
    if (left.count() <= 0 || !receiveSome(out, left, std::min(step, count - out.size()))) break;
    std::this_thread::sleep_for(pause);
  }
  return out;
}

std::string RawClient::receiveUntilClosed(std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // The result needs no check: a close sets closed_ and a time-out uses up the deadline, and
    // either ends the loop.
    receiveSome(out, left);
  }
  return out;
}

bool RawClient::staysOpen(std::chrono::milliseconds quiet) {
  std::string out;
  bool gotBytes = receiveSome(out, quiet);
  // receiveSome returns false both for silence and for a close, and closed_ tells them apart.
  // Bytes that do arrive are read and dropped, so a later receive does not see them.
  return !gotBytes && !closed_;
}

void RawClient::shutdownSending() {
  if (socket_ >= 0) ::shutdown(socket_, SHUT_WR);
}

void RawClient::close() {
  if (socket_ >= 0) ::close(socket_);
  // Makes a second close, such as the destructor's after an explicit one, do nothing; the old
  // number may by then belong to another descriptor.
  socket_ = -1;
}

std::string exchangeUntilClosed(int port, std::string_view request,
                                std::chrono::milliseconds timeout) {
  RawClient client(port);
  client.send(request);
  return client.receiveUntilClosed(timeout);
}

bool waitUntilListening(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Each try takes a new socket, because the state of one whose connect failed is unspecified.
    // The try that succeeds reaches the server as a connection that ends without sending a byte.
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected =
        ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    if (connected) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

namespace {

std::size_t entryCount(const char* folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

}  // namespace

// The directory walk holds a descriptor of its own, which is counted too; it cancels out when two
// results are compared.
std::size_t openDescriptorCount() {
  return entryCount("/proc/self/fd");
}

std::size_t threadCount() {
  return entryCount("/proc/self/task");
}

}  // namespace help::support
