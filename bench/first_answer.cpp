// Starts a packed viewer and times its first answer of a file: the answer that waits for the
// one-time decode of the whole content block.
//
// usage: bench-first-answer <viewer> <path> [timeout-seconds]
// The viewer must be free to bind 127.0.0.1:4587 (run this in a network namespace of its own).
// Steps: spawn the viewer; connect until the listener answers; GET /_ping, which never needs the
// site; then, on the same connection, GET <path> and read the whole answer. Prints one line of
// JSON with the times and the viewer's peak resident memory (VmHWM) before and after the decode,
// then ends the viewer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

extern char** environ;

namespace {

constexpr int kViewerPort = 4587;

using Clock = std::chrono::steady_clock;

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// A connected socket, closed when it goes out of scope.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(fd_); }

  void sendAll(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      sent += static_cast<std::size_t>(n);
    }
  }

  // Appends what one receive brings; false when the peer closed the connection.
  bool receiveMore(std::string& into) {
    char buffer[65536];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) throw std::runtime_error("recv failed");
    if (n == 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

 private:
  int fd_;
};

std::optional<int> tryConnect() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kViewerPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return std::nullopt;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

struct Answer {
  int status = 0;
  std::size_t bodyBytes = 0;
};

// Reads one answer: a head, then a body framed by Content-Length or chunked coding.
class AnswerReader {
 public:
  explicit AnswerReader(Connection& connection) : connection_(connection) {}

  Answer read() {
    const std::size_t headEnd = waitFor("\r\n\r\n", 0);
    const std::string head = lowerCase(pending_.substr(0, headEnd));
    pending_.erase(0, headEnd + 4);
    Answer answer;
    if (head.size() < 12) throw std::runtime_error("short status line");
    answer.status = std::atoi(head.c_str() + 9);
    if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      answer.bodyBytes = readChunked();
    } else if (const std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      answer.bodyBytes = std::strtoul(head.c_str() + at + 17, nullptr, 10);
      while (pending_.size() < answer.bodyBytes) more();
      pending_.erase(0, answer.bodyBytes);
    }
    return answer;
  }

 private:
  void more() {
    if (!connection_.receiveMore(pending_)) throw std::runtime_error("connection closed early");
  }

  std::size_t waitFor(const char* marker, std::size_t from) {
    for (;;) {
      const std::size_t at = pending_.find(marker, from);
      if (at != std::string::npos) return at;
      more();
    }
  }

  std::size_t readChunked() {
    std::size_t total = 0;
    for (;;) {
      const std::size_t lineEnd = waitFor("\r\n", 0);
      const std::size_t size = std::strtoul(pending_.c_str(), nullptr, 16);
      pending_.erase(0, lineEnd + 2);
      while (pending_.size() < size + 2) more();
      pending_.erase(0, size + 2);
      total += size;
      if (size == 0) return total;
    }
  }

  Connection& connection_;
  std::string pending_;
};

long peakResidentKilobytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

std::string getRequest(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:4587\r\n\r\n";
}

struct Viewer {
  pid_t pid = -1;
  explicit Viewer(const char* executable) {
    char* const arguments[] = {const_cast<char*>(executable), nullptr};
    if (posix_spawn(&pid, executable, nullptr, nullptr, arguments, environ) != 0) {
      throw std::runtime_error("cannot start the viewer");
    }
  }
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;
  ~Viewer() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  bool running() const { return waitpid(pid, nullptr, WNOHANG) == 0; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <viewer> <path> [timeout-seconds]\n", argv[0]);
    return 2;
  }
  try {
    const auto timeout = std::chrono::seconds(argc > 3 ? std::max(1, std::atoi(argv[3])) : 20);
    const auto started = Clock::now();
    Viewer viewer(argv[1]);
    std::optional<int> fd;
    while (!(fd = tryConnect())) {
      if (!viewer.running()) throw std::runtime_error("the viewer ended before it listened");
      if (Clock::now() - started > timeout) throw std::runtime_error("the viewer never listened");
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    Connection connection(*fd);
    AnswerReader reader(connection);
    connection.sendAll(getRequest("/_ping"));
    const Answer ping = reader.read();
    const auto listening = Clock::now();
    const long peakBefore = peakResidentKilobytes(viewer.pid);

    const auto asked = Clock::now();
    connection.sendAll(getRequest(argv[2]));
    const Answer first = reader.read();
    const auto answered = Clock::now();
    const long peakAfter = peakResidentKilobytes(viewer.pid);

    std::printf(
        "{\"ping_status\": %d, \"status\": %d, \"body_bytes\": %zu, \"listen_ms\": %.3f, "
        "\"first_answer_ms\": %.3f, \"start_to_answer_ms\": %.3f, \"hwm_before_kb\": %ld, "
        "\"hwm_after_kb\": %ld}\n",
        ping.status, first.status, first.bodyBytes, millisecondsBetween(started, listening),
        millisecondsBetween(asked, answered), millisecondsBetween(started, answered), peakBefore,
        peakAfter);
    return 0;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "bench-first-answer: %s\n", failure.what());
    return 1;
  }
}
