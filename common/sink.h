// The streaming protocol that answer bodies are written through.
//
// A ChunkSink is fed, step by step, either a list of items (possibly empty; any item may be
// empty) or the end of input. After each step it still accepts input, or it is done with a
// result (items it did not take stay with the feeder), or it has failed with an error. A sink
// that has taken the end of input and still accepts input is an error of whoever built it.
//
// A failure may also leave a feed as an exception; feeders let such exceptions pass unchanged.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <span>

namespace help {

enum class SinkState { accepting, done, failed };

template <class Item>
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;

  // Offers the items in order and returns how many were taken: all of them while the sink
  // accepts; fewer only when it stopped accepting partway (the rest stay with the feeder).
  // A sink that no longer accepts takes nothing.
  virtual std::size_t feed(std::span<const Item> items) = 0;
  // Offers the end of input.
  virtual void finish() = 0;

  virtual SinkState state() const = 0;
  // The error of a failed sink (null otherwise).
  virtual std::exception_ptr failure() const = 0;
  // The final result of a done sink. The sinks of this program all end at the server's
  // writer, whose result is whether the connection stays open.
  virtual bool result() const = 0;

  bool accepting() const { return state() == SinkState::accepting; }
};

template <class Item>
using SinkPtr = std::unique_ptr<ChunkSink<Item>>;

// A stage placed in front of a sink with attachStage: it turns items of type In into items of
// type Out and forwards them to `next`, one feed at a time, only while `next` accepts.
template <class In, class Out>
class BodyStage {
 public:
  virtual ~BodyStage() = default;

  // Takes items in order, forwarding output to `next`. Returns how many items were taken;
  // fewer than all only when the stage became done partway. May throw the stage's own failure.
  virtual std::size_t feed(std::span<const In> items, ChunkSink<Out>& next) = 0;
  // End of input: forward, in order, what the stage still holds (while `next` accepts). The
  // stage never passes the end of input on itself; attachStage does.
  virtual void finish(ChunkSink<Out>& next) = 0;
  // True once the stage takes no more input (its downstream stopped accepting, or it ended).
  virtual bool done() const = 0;
};

template <class In, class Out>
using StagePtr = std::unique_ptr<BodyStage<In, Out>>;

}  // namespace help
