// A plain TCP client on 127.0.0.1 for tests that compare the exact bytes of answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace help::support {

using namespace std::chrono_literals;

class RawClient {
 public:
  // Connects to 127.0.0.1:port; fails the test (and throws) when it cannot. A receive buffer
  // size other than 0 is set before connecting, so the window stays that small from the start
  // and the server's sends wait on this client's reads.
  explicit RawClient(int port, int receiveBufferSize = 0);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(std::string_view bytes);
  // Reads until `count` bytes have arrived, the peer closed, or the time ran out; returns what
  // arrived.
  std::string receive(std::size_t count, std::chrono::milliseconds timeout = 5s);
  // Like receive, but takes at most `step` bytes per read and pauses `pause` after each: a
  // reader that is slow but never stops.
  std::string receiveSteadily(std::size_t count, std::size_t step, std::chrono::milliseconds pause,
                              std::chrono::milliseconds timeout);
  // Reads until the peer closes (or the time runs out); returns what arrived.
  std::string receiveUntilClosed(std::chrono::milliseconds timeout = 5s);
  // True when nothing arrives and the peer does not close within `quiet`.
  bool staysOpen(std::chrono::milliseconds quiet = 150ms);

  // The peer has closed (or reset) the connection.
  bool closed() const { return closed_; }
  // Closes our sending side; the peer sees the end of input.
  void shutdownSending();
  void close();

 private:
  // Waits up to `timeout` for bytes; appends them to `out`. False when nothing came in time.
  bool receiveSome(std::string& out, std::chrono::milliseconds timeout,
                   std::size_t capacity = 65536);

  int socket_ = -1;
  bool closed_ = false;
};

// Sends `request` on a new connection and returns everything the server sends until it
// closes the connection.
std::string exchangeUntilClosed(int port, std::string_view request,
                                std::chrono::milliseconds timeout = 5s);

// Waits until something accepts connections on 127.0.0.1:port; false when the time ran out.
bool waitUntilListening(int port, std::chrono::milliseconds timeout = 5s);

// The number of descriptors this process has open (Linux: /proc/self/fd).
std::size_t openDescriptorCount();
// The number of threads this process runs (Linux: /proc/self/task).
std::size_t threadCount();

}  // namespace help::support
