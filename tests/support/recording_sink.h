// Sinks and a StartResponse that record what reaches them, for tests of the body stages.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/http_types.h"
#include "common/sink.h"

namespace help::testing {

// What a recording sink saw: every feed in order, and whether (and after how many feeds) the
// end of input came.
template <class Item>
struct SinkLog {
  std::vector<std::vector<Item>> feeds;
  std::optional<std::size_t> finishedAfterFeeds;
  bool finished() const { return finishedAfterFeeds.has_value(); }
};

// How a recording sink behaves: it may stop (done or failed) after a number of feeds, and may
// wrongly keep accepting after its end of input.
struct SinkBehaviour {
  std::optional<std::size_t> stopAfterFeeds;
  SinkState stopAs = SinkState::done;
  bool acceptsAfterEnd = false;
  bool result = true;
};

class DownstreamFailure : public std::runtime_error {
 public:
  DownstreamFailure() : std::runtime_error("downstream failed") {}
};

template <class Item>
class RecordingSink final : public ChunkSink<Item> {
 public:
  RecordingSink(std::shared_ptr<SinkLog<Item>> log, SinkBehaviour behaviour)
      : log_(std::move(log)), behaviour_(behaviour) {
    if (behaviour_.stopAfterFeeds == 0u) stop();
  }

  std::size_t feed(std::span<const Item> items) override {
    if (!this->accepting()) return 0;
    log_->feeds.emplace_back(items.begin(), items.end());
    if (behaviour_.stopAfterFeeds == log_->feeds.size()) stop();
    return items.size();
  }

  void finish() override {
    if (!this->accepting()) return;
    log_->finishedAfterFeeds = log_->feeds.size();
    if (!behaviour_.acceptsAfterEnd) state_ = SinkState::done;
  }

  SinkState state() const override { return state_; }
  std::exception_ptr failure() const override { return failure_; }
  bool result() const override { return behaviour_.result; }

 private:
  void stop() {
    state_ = behaviour_.stopAs;
    if (state_ == SinkState::failed) failure_ = std::make_exception_ptr(DownstreamFailure());
  }

  std::shared_ptr<SinkLog<Item>> log_;
  SinkBehaviour behaviour_;
  SinkState state_ = SinkState::accepting;
  std::exception_ptr failure_;
};

template <class Item>
struct Recorded {
  SinkPtr<Item> sink;
  std::shared_ptr<SinkLog<Item>> log;
};

template <class Item>
Recorded<Item> recordingSink(SinkBehaviour behaviour = {}) {
  auto log = std::make_shared<SinkLog<Item>>();
  return {std::make_unique<RecordingSink<Item>>(log, behaviour), log};
}

// A server's StartResponse that records each call and hands out recording sinks.
struct StartLog {
  struct Call {
    Status status;
    Headers headers;
  };
  std::vector<Call> calls;
  std::shared_ptr<SinkLog<ByteBuilder>> body = std::make_shared<SinkLog<ByteBuilder>>();
};

inline StartResponse recordingStart(std::shared_ptr<StartLog> log, SinkBehaviour behaviour = {}) {
  return [log, behaviour](const Status& status, const Headers& headers) -> SinkPtr<ByteBuilder> {
    log->calls.push_back({status, headers});
    return std::make_unique<RecordingSink<ByteBuilder>>(log->body, behaviour);
  };
}

// All bytes of the recorded feeds, in order.
inline std::string joinedBytes(const SinkLog<Chunk>& log) {
  std::string out;
  for (const auto& feed : log.feeds)
    for (const Chunk& chunk : feed) out.append(chunk.bytes());
  return out;
}
inline std::string joinedBytes(const SinkLog<ByteBuilder>& log) {
  std::string out;
  for (const auto& feed : log.feeds)
    for (const ByteBuilder& builder : feed) out.append(builder.joined());
  return out;
}

// The sizes of the chunks of every feed: {{32760}, {17240}}.
inline std::vector<std::vector<std::size_t>> chunkSizes(const SinkLog<Chunk>& log) {
  std::vector<std::vector<std::size_t>> sizes;
  for (const auto& feed : log.feeds) {
    sizes.emplace_back();
    for (const Chunk& chunk : feed) sizes.back().push_back(chunk.size());
  }
  return sizes;
}

inline Chunk chunkOf(std::string bytes) {
  return Chunk(std::move(bytes));
}

}  // namespace help::testing
