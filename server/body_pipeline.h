// The streaming stages around the keep-alive script injector: builder pieces to byte chunks,
// gzip inflation, byte chunks back to builder pieces, and the rule that puts a stage in front
// of a sink.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>

#include "common/bytes.h"
#include "common/sink.h"

namespace help {

// Size of the inflater's output buffer, and so of every full chunk it emits.
inline constexpr std::size_t kInflateChunkSize = 32760;
// zlib window bits 15 plus 16: the gzip format and nothing else.
inline constexpr int kGzipWindowBits = 31;

// Bad data met by the inflater; carries zlib's result code.
class GzipInflateError : public std::runtime_error {
 public:
  explicit GzipInflateError(int code);
  int code() const { return code_; }

 private:
  int code_;
};

// A gzip body whose input ended before the stream did: a cut-off page must not pass as whole.
class TruncatedGzipError : public std::runtime_error {
 public:
  TruncatedGzipError() : std::runtime_error("gzip body ends before its stream does") {}
};

// A sink that has taken the end of input and still accepts input: a stage that never finishes.
class UnfinishedSinkError : public std::logic_error {
 public:
  UnfinishedSinkError() : std::logic_error("body sink still accepts input after its end") {}
};

// Places `stage` in front of `inner`. What is fed to the result goes to the stage, which
// forwards to `inner` only while `inner` accepts. At the end of input the stage forwards what
// it holds, then `inner` gets the end of input if it still accepts. Once the stage is done the
// outcome is `inner`'s (done or failed); an `inner` that still accepts after its end, or the
// stage's own failure, fails the result.
template <class In, class Out>
SinkPtr<In> attachStage(StagePtr<In, Out> stage, SinkPtr<Out> inner);

// Renders builder pieces into kBuilderBufferSize-byte buffers; insert pieces pass uncopied.
// Never emits an empty chunk.
StagePtr<ByteBuilder, Chunk> builderToBytes();

// Inflates a gzip body. The inflater is set up here; fails when it cannot be.
StagePtr<Chunk, Chunk> inflateGzipBody();

// Each byte chunk becomes one builder holding it as its only piece.
StagePtr<Chunk, ByteBuilder> bytesToBuilder();

// --- implementation of attachStage ---

namespace detail {

template <class In, class Out>
class AttachedStage final : public ChunkSink<In> {
 public:
  AttachedStage(StagePtr<In, Out> stage, SinkPtr<Out> inner)
      : stage_(std::move(stage)), inner_(std::move(inner)) {}

  std::size_t feed(std::span<const In> items) override {
    if (!this->accepting()) return 0;
    std::size_t taken = 0;
    try {
      taken = stage_->feed(items, *inner_);
    } catch (...) {
      failure_ = std::current_exception();
      throw;
    }
    settle();
    return taken;
  }

  void finish() override {
    if (!this->accepting()) return;
    ended_ = true;
    try {
      stage_->finish(*inner_);
      if (inner_->accepting()) inner_->finish();
    } catch (...) {
      failure_ = std::current_exception();
      throw;
    }
    settle();
  }

  SinkState state() const override {
    if (failure_) return SinkState::failed;
    if (!ended_ && !stage_->done()) return SinkState::accepting;
    return inner_->state();
  }

  std::exception_ptr failure() const override { return failure_ ? failure_ : inner_->failure(); }

  bool result() const override { return inner_->result(); }

 private:
  // Once the stage has stopped, an inner sink that still wants input can never be satisfied.
  void settle() {
    if (failure_ || !inner_->accepting()) return;
    if (ended_ || stage_->done()) {
      failure_ = std::make_exception_ptr(UnfinishedSinkError());
    }
  }

  StagePtr<In, Out> stage_;
  SinkPtr<Out> inner_;
  bool ended_ = false;
  std::exception_ptr failure_;
};

}  // namespace detail

template <class In, class Out>
SinkPtr<In> attachStage(StagePtr<In, Out> stage, SinkPtr<Out> inner) {
  return std::make_unique<detail::AttachedStage<In, Out>>(std::move(stage), std::move(inner));
}

}  // namespace help
