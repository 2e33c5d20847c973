// Connection threads and idle time-outs, with the sweep period shortened.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "server/connection_timer.h"
#include "server/keep_alive.h"
#include "server/keep_alive_script.h"
#include "support/eventually.h"
#include "support/raw_client.h"
#include "support/test_server.h"

namespace help {
namespace {

using namespace std::chrono_literals;
using support::eventually;
using support::RawClient;
using support::TestServer;
using support::threadCount;
using Clock = std::chrono::steady_clock;

// The second sweep in a row that finds no activity ends a connection. It therefore closes 300 to
// 600ms after its last activity: 300 if a sweep follows at once, 600 if one has just passed.
constexpr auto kPeriod = 300ms;

Response okAnswer() {
  return ResponseBuilder{{200, "OK"}, {{"Content-Length", "2"}}, ByteBuilder(std::string("ok"))};
}
// Exact wire form of okAnswer(). Its size tells receive() how many bytes to wait for, since a kept
// connection does not close after the answer.
constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

TEST(TimeoutSweep, ActsOnTheStateItReads) {
  TimeoutManager manager;
  int ended[4] = {0, 0, 0, 0};
  std::vector<std::shared_ptr<ConnectionTimer>> timers;
  for (int i = 0; i < 4; ++i) {
    timers.push_back(manager.registerConnection([&ended, i] { ++ended[i]; }));
  }
  pauseTimer(*timers[1]);
  cancelTimer(*timers[2]);
  // Timer 3 gets a throwing action: the second sweep runs into it and must still end timer 0 and
  // return normally.
  timers[3]->endConnection = [] { throw std::runtime_error("cannot end"); };

  manager.sweep();  // active becomes inactive; nothing is ended yet
  EXPECT_EQ(timers[0]->state.load(), TimerState::inactive);
  EXPECT_EQ(timers[1]->state.load(), TimerState::paused);
  EXPECT_EQ(timers[2]->state.load(), TimerState::cancelled);
  EXPECT_EQ(ended[0] + ended[1] + ended[2], 0);

  manager.sweep();  // still inactive: ended (a failing ending action is ignored)
  EXPECT_EQ(ended[0], 1);
  EXPECT_EQ(ended[1], 0);
  EXPECT_EQ(ended[2], 0);

  // Two sweeps left the paused timer alone. The touch makes it active again, so the next sweep
  // marks it inactive and the one after ends it.
  touchTimer(*timers[1]);
  manager.sweep();
  manager.sweep();
  EXPECT_EQ(ended[0], 1);               // dropped after it was ended
  EXPECT_EQ(ended[1], 1);               // resumed, then idle for a whole period
  // A count of 1 is the reference in the test's own vector: timer 0 left the list after it was
  // ended, timer 2 because it was cancelled.
  EXPECT_EQ(timers[0].use_count(), 1);  // the list no longer holds the dropped timers
  EXPECT_EQ(timers[2].use_count(), 1);
}

TEST(TimeoutSweep, ActivityBetweenSweepsKeepsTheConnection) {
  TimeoutManager manager;
  int ended = 0;
  auto timer = manager.registerConnection([&ended] { ++ended; });
  // Each touch turns the inactive mark back to active before the next sweep reads it. Without it
  // the second of the five sweeps would end the connection.
  for (int i = 0; i < 5; ++i) {
    manager.sweep();
    touchTimer(*timer);
  }
  EXPECT_EQ(ended, 0);
}

// Milliseconds from now until the server closes the connection.
std::chrono::milliseconds timeUntilClosed(RawClient& client) {
  auto start = Clock::now();
  // Callers must have read every answer byte before this, because the check below accepts none.
  // The limit of 10 periods (3s) bounds the wait for a connection that stays open.
  std::string bytes = client.receiveUntilClosed(10 * kPeriod);
  EXPECT_EQ(bytes, "");
  EXPECT_TRUE(client.closed());
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST(IdleTimeout, KeptConnectionIdleAfterTwoRequestsEndsWithinTwoPeriods) {
  TestServer server([](const Request&) { return okAnswer(); }, kPeriod);
  RawClient client(server.port());
  for (int i = 0; i < 2; ++i) {
    client.send("GET / HTTP/1.1\r\n\r\n");
    ASSERT_EQ(client.receive(kOk.size()), kOk);
  }
  auto idle = timeUntilClosed(client);
  // The accepted range is 270 to 750ms: one to two periods, with 30ms of slack below and 150ms
  // above.
  EXPECT_GE(idle, kPeriod - 30ms);
  EXPECT_LE(idle, 2 * kPeriod + 150ms);
  EXPECT_TRUE(server.failures().waitForCount(1, 1s));
}

TEST(IdleTimeout, SilentClientEndsWithinTwoPeriodsOfTheAccept) {
  TestServer server([](const Request&) { return okAnswer(); }, kPeriod);
  RawClient client(server.port());
  auto idle = timeUntilClosed(client);
  EXPECT_GE(idle, kPeriod - 30ms);
  EXPECT_LE(idle, 2 * kPeriod + 150ms);
}

TEST(IdleTimeout, ClientThatStallsInsideItsHeadIsEnded) {
  TestServer server([](const Request&) { return okAnswer(); }, kPeriod);
  RawClient client(server.port());
  client.send("GET / HTTP/1.1\r\nHost: x");
  auto idle = timeUntilClosed(client);
  EXPECT_LE(idle, 2 * kPeriod + 150ms);
}

TEST(IdleTimeout, ClientThatNeverSendsItsDeclaredBodyIsEnded) {
  TestServer server([](const Request&) { return okAnswer(); }, kPeriod);
  RawClient client(server.port());
  // Only 3 of 100 body bytes arrive. timeUntilClosed expects no bytes, so the server must not
  // answer while it still waits for the other 97.
  client.send("POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc");
  auto idle = timeUntilClosed(client);
  EXPECT_LE(idle, 2 * kPeriod + 150ms);
}

TEST(IdleTimeout, SlowApplicationIsNotEndedWhileItComputes) {
  TestServer server(
      [](const Request&) {
        // 900ms spans at least two sweeps, enough to end a connection whose timer kept running
        // during the call.
        std::this_thread::sleep_for(3 * kPeriod);
        return okAnswer();
      },
      kPeriod);
  RawClient client(server.port());
  client.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.receive(kOk.size(), 10 * kPeriod), kOk);
}

TEST(IdleTimeout, SlowStreamedBodyIsNotEndedBetweenItsSends) {
  TestServer server(
      [](const Request&) -> Response {
        return ResponseStream{[](const StartResponse& start) {
          SinkPtr<ByteBuilder> sink = start({200, "OK"}, {});
          // A whole buffer leaves, then the body computes for longer than two sweeps.
          ByteBuilder big;
          for (int i = 0; i < 5; ++i) big.append(Chunk(std::string(8000, 'a')));
          sink->feed(std::vector<ByteBuilder>{big});
          std::this_thread::sleep_for(3 * kPeriod);
          sink->feed(std::vector<ByteBuilder>{ByteBuilder(std::string("end"))});
          sink->finish();
          return sink->result();
        }};
      },
      kPeriod);
  RawClient client(server.port());
  client.send("GET / HTTP/1.1\r\n\r\n");
  // The extra 200 bytes leave room for the head and the chunk framing around the 40000 body bytes.
  std::string answer = client.receive(40000 + 200, 10 * kPeriod);
  // The last data chunk gives its size in four hex digits, 0003 for "end"; the zero chunk after it
  // shows that the stream was finished.
  EXPECT_TRUE(answer.ends_with("0003\r\nend\r\n0\r\n\r\n"));
}

// Slow readers. The client's receive window is small and it reads a little at a time with
// pauses, about 1.6 MB/s: a 64 KiB system send drains in a small part of a period, while the
// whole answer takes many periods and is many times larger than the client's window and the
// server's queue of unsent bytes.
constexpr int kSmallReceiveBuffer = 32768;
constexpr std::size_t kReadStep = 32768;
constexpr auto kReadPause = 20ms;
constexpr std::size_t kLargeBody = 8 << 20;

// Bytes in which a lost, repeated or reordered part shows.
std::string patternBytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::uint32_t state = 12345;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

std::string upperHex(std::size_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%zX", value);
  return text;
}

// The application the program runs (keep-alive path and HTML rewriting) over a site of two
// large answers, each one byte string as the site sends its stored files: "/file" with a
// length, "/page.html" rewritten and chunked.
struct LargeSite {
  std::shared_ptr<const std::string> body =
      std::make_shared<const std::string>(patternBytes(kLargeBody));
  std::shared_ptr<const std::string> page =
      std::make_shared<const std::string>("<html><head>" + *body);

  Application application() const {
    auto flag = std::make_shared<KeepAliveFlag>(false);
    Application served = pingMiddleware(*flag, [body = body, page = page](const Request& request) {
      if (request.rawPath == "/page.html") {
        return ResponseBuilder{
            {200, "OK"}, {{"Content-Type", "text/html"}}, ByteBuilder(Chunk(page, *page))};
      }
      return ResponseBuilder{{200, "OK"},
                             {{"Content-Type", "application/octet-stream"},
                              {"Content-Length", std::to_string(body->size())}},
                             ByteBuilder(Chunk(body, *body))};
    });
    // The middleware refers to the flag: the application keeps it alive.
    return [flag, served](const Request& request) { return served(request); };
  }

  std::string fileAnswer() const {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(body->size()) + "\r\n\r\n" + *body;
  }
  // The page's pieces as the rewriting hands them on, each framed as a chunk of its own; the
  // body behind the tag is one inserted string.
  std::string pageAnswer() const {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n"
           "0006\r\n<html>\r\n0006\r\n<head>\r\n00BD\r\n" +
           std::string(kKeepAliveScript) + "\r\n" + upperHex(body->size()) + "\r\n" + *body +
           "\r\n0\r\n\r\n";
  }
};

TEST(SlowReader, GetsEveryByteOfALargeFileAndALargePage) {
  LargeSite site;
  TestServer server(site.application(), kPeriod);
  struct Case {
    std::string path;
    std::string answer;
  };
  for (const Case& c : {Case{"/file", site.fileAnswer()}, Case{"/page.html", site.pageAnswer()}}) {
    SCOPED_TRACE(c.path);
    RawClient client(server.port(), kSmallReceiveBuffer);
    client.send("GET " + c.path + " HTTP/1.1\r\n\r\n");
    auto start = Clock::now();
    std::string answer = client.receiveSteadily(c.answer.size(), kReadStep, kReadPause, 30s);
    auto took = Clock::now() - start;
    EXPECT_EQ(answer.size(), c.answer.size());
    EXPECT_TRUE(answer == c.answer);
    EXPECT_GT(took, 10 * kPeriod);  // the transfer did outlast many sweeps
  }
}

TEST(SlowReader, AReaderThatStopsIsEndedWithinTwoPeriods) {
  LargeSite site;
  TestServer server(site.application(), kPeriod);
  std::this_thread::sleep_for(50ms);  // the sweep thread is running
  std::size_t threads = threadCount();
  std::size_t descriptors = support::openDescriptorCount();
  std::string answer = site.fileAnswer();
  RawClient client(server.port(), kSmallReceiveBuffer);
  client.send("GET /file HTTP/1.1\r\n\r\n");
  std::string received = client.receiveSteadily(answer.size() / 8, kReadStep, kReadPause, 20s);
  ASSERT_EQ(received.size(), answer.size() / 8);

  auto stopped = Clock::now();
  ASSERT_TRUE(server.failures().waitForCount(1, 4 * kPeriod));
  auto ended = Clock::now() - stopped;
  EXPECT_LE(ended, 2 * kPeriod + 150ms);
  EXPECT_EQ(support::failureText(server.failures().failures()[0]).substr(0, 4), "send");
  EXPECT_TRUE(eventually([&] { return threadCount() <= threads; }))
      << threadCount() << " threads, " << threads << " before";

  // What the system had already taken still arrives, then the close; the rest never does.
  received += client.receiveUntilClosed(10s);
  EXPECT_TRUE(client.closed());
  EXPECT_LT(received.size(), answer.size());
  EXPECT_TRUE(received == answer.substr(0, received.size()));
  client.close();
  EXPECT_TRUE(eventually([&] { return support::openDescriptorCount() <= descriptors; }))
      << support::openDescriptorCount() << " descriptors, " << descriptors << " before";
}

TEST(Connections, FiveHundredAtOnceAreAllServed) {
  constexpr int kCount = 500;
  // Every request waits until all of them have arrived: only a thread per connection
  // answers them all.
  struct Gate {
    std::mutex lock;
    std::condition_variable arrived;
    int count = 0;
  };
  // Handlers run on server threads and share ownership of the gate, so it lives as long as the
  // handler that uses it.
  auto gate = std::make_shared<Gate>();
  TestServer server([gate](const Request&) {
    std::unique_lock guard(gate->lock);
    ++gate->count;
    gate->arrived.notify_all();
    // The 500th request raises the count before it waits, finds the condition true and passes at
    // once; its notify wakes the others. The 20s bound lets handlers go on when fewer than 500 run
    // at a time.
    gate->arrived.wait_for(guard, 20s, [&] { return gate->count >= kCount; });
    return okAnswer();
  });
  std::vector<std::unique_ptr<RawClient>> clients;
  // All requests go out before any answer is read: the first answer is held back until the last
  // request has arrived.
  for (int i = 0; i < kCount; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    clients.back()->send("GET / HTTP/1.1\r\n\r\n");
  }
  int served = 0;
  for (auto& client : clients) served += client->receive(kOk.size(), 20s) == kOk ? 1 : 0;
  EXPECT_EQ(served, kCount);
}

TEST(Connections, ThrowingApplicationClosesThatConnectionOnly) {
  TestServer server([](const Request& request) -> Response {
    if (request.rawPath == "/throw") throw std::runtime_error("application failed");
    return okAnswer();
  });
  {
    RawClient client(server.port());
    client.send("GET /throw HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.receiveUntilClosed(), "");
    EXPECT_TRUE(client.closed());
  }
  ASSERT_TRUE(server.failures().waitForCount(1, 2s));
  EXPECT_EQ(support::failureText(server.failures().failures()[0]), "application failed");
  RawClient next(server.port());
  next.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(next.receive(kOk.size()), kOk);
}

TEST(Connections, PeerClosingBetweenRequestsLeavesNoDescriptorOrThread) {
  TestServer server([](const Request&) { return okAnswer(); });
  // Warm up: the sweep thread and anything else started once are running.
  {
    RawClient client(server.port());
    client.send("GET / HTTP/1.1\r\n\r\n");
    ASSERT_EQ(client.receive(kOk.size()), kOk);
  }
  // A peer that closes between requests is recorded as a failure too, so the count tells when the
  // server has noticed it.
  ASSERT_TRUE(server.failures().waitForCount(1, 2s));
  std::this_thread::sleep_for(50ms);  // the first connection's thread has ended
  std::size_t descriptors = support::openDescriptorCount();
  std::size_t threads = threadCount();
  for (int i = 0; i < 20; ++i) {
    RawClient client(server.port());
    client.send("GET / HTTP/1.1\r\n\r\n");
    ASSERT_EQ(client.receive(kOk.size()), kOk);
    client.close();
  }
  // 21 is the warm-up connection plus the 20 from the loop.
  EXPECT_TRUE(server.failures().waitForCount(21, 2s));
  // A failure can be recorded before the connection's descriptor and thread are gone, so both
  // counts are polled.
  EXPECT_TRUE(eventually([&] { return support::openDescriptorCount() == descriptors; }))
      << support::openDescriptorCount() << " descriptors, " << descriptors << " before";
  EXPECT_TRUE(eventually([&] { return threadCount() == threads; }))
      << threadCount() << " threads, " << threads << " before";
}

TEST(Connections, TimedOutConnectionsLeaveNoDescriptor) {
  TestServer server([](const Request&) { return okAnswer(); }, 100ms);
  std::this_thread::sleep_for(50ms);
  std::size_t descriptors = support::openDescriptorCount();
  {
    // The clients' own descriptors count as well, since they live in this process. They are closed
    // at the end of this block, before the comparison.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 10; ++i) clients.push_back(std::make_unique<RawClient>(server.port()));
    for (auto& client : clients) EXPECT_EQ(client->receiveUntilClosed(2s), "");
  }
  EXPECT_TRUE(server.failures().waitForCount(10, 2s));
  EXPECT_TRUE(eventually([&] { return support::openDescriptorCount() == descriptors; }));
}

}  // namespace
}  // namespace help
