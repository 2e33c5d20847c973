#include "server/keep_alive_script.h"

#include <vector>

namespace help {

const std::string_view kHeadTag = "<head>";
const std::string_view kKeepAliveScript =
    "<script>setInterval(function(){var x;if(window.XMLHttpRequest){x=new XMLHttpRequest();}"
    "else{x=new ActiveXObject(\"Microsoft.XMLHTTP\");}x.open(\"GET\",\"/_ping\",false);"
    "x.send();},60000)</script>";

std::size_t findPartialTagSuffix(std::string_view bytes) {
  for (std::size_t n = kHeadTag.size(); n > 0; --n) {
    if (bytes.ends_with(kHeadTag.substr(0, n))) return n;
  }
  return 0;
}

namespace {

// One instance per body. While searching, `held_` bytes of kHeadTag have been taken and not
// yet passed on; the rest of the tag (`pending`) would complete it. Since the held bytes always
// equal a prefix of the tag, they are sent as a slice of the constant: rule 4 copies nothing.
class KeepAliveScriptInjector final : public BodyStage<Chunk, Chunk> {
 public:
  std::size_t feed(std::span<const Chunk> items, ChunkSink<Chunk>& next) override {
    for (std::size_t i = 0; i < items.size(); ++i) {
      switch (phase_) {
        case Phase::searching:
          search(items[i], next);
          break;
        case Phase::passingThrough:
          next.feed(items.subspan(i, 1));
          if (!next.accepting()) phase_ = Phase::done;
          break;
        case Phase::done:
          return i;
      }
    }
    return items.size();
  }

  void finish(ChunkSink<Chunk>& next) override {
    // Rule 1: the body held no tag; the script goes after its last byte.
    if (phase_ == Phase::searching) emitAndPassThrough({heldBytes(), script()}, next);
    phase_ = Phase::done;
  }

  bool done() const override { return phase_ == Phase::done; }

 private:
  enum class Phase { searching, passingThrough, done };

  // The rules of the searching phase, first match wins.
  void search(const Chunk& x, ChunkSink<Chunk>& next) {
    const std::string_view pending = kHeadTag.substr(held_);
    const std::string_view bytes = x.bytes();
    if (bytes.starts_with(pending)) {
      completePendingTag(x, pending.size(), next);
    } else if (const std::size_t at = bytes.find(kHeadTag); at != std::string_view::npos) {
      injectAtFirstTag(x, at, next);
    } else if (pending.starts_with(bytes)) {
      absorbChunk(x);
    } else {
      emitAndContinue(x, next);
    }
  }

  // Rule 2: the held bytes and the start of x form the tag.
  void completePendingTag(const Chunk& x, std::size_t pendingSize, ChunkSink<Chunk>& next) {
    emitAndPassThrough({heldBytes(), x.slice(0, pendingSize), script(), x.slice(pendingSize)},
                       next);
  }

  // Rule 3: x holds the tag; the held bytes cannot be part of it and go out first.
  void injectAtFirstTag(const Chunk& x, std::size_t at, ChunkSink<Chunk>& next) {
    const std::size_t after = at + kHeadTag.size();
    emitAndPassThrough(
        {heldBytes(), x.slice(0, at), x.slice(at, kHeadTag.size()), script(), x.slice(after)},
        next);
  }

  // Rule 4: x continues the held bytes without completing the tag (an empty x included).
  void absorbChunk(const Chunk& x) { held_ += x.size(); }

  // Rule 5: x breaks the held bytes off; its own end may start a new tag.
  void emitAndContinue(const Chunk& x, ChunkSink<Chunk>& next) {
    if (!next.accepting()) {
      phase_ = Phase::done;
      return;
    }
    const std::size_t newHeld = findPartialTagSuffix(x.bytes());
    const std::vector<Chunk> out{heldBytes(), x.slice(0, x.size() - newHeld)};
    held_ = newHeld;
    next.feed(out);
  }

  void emitAndPassThrough(const std::vector<Chunk>& out, ChunkSink<Chunk>& next) {
    if (!next.accepting()) {
      phase_ = Phase::done;
      return;
    }
    next.feed(out);
    phase_ = next.accepting() ? Phase::passingThrough : Phase::done;
  }

  Chunk heldBytes() const { return Chunk::borrowed(kHeadTag.substr(0, held_)); }
  static Chunk script() { return Chunk::borrowed(kKeepAliveScript); }

  Phase phase_ = Phase::searching;
  std::size_t held_ = 0;
};

}  // namespace

StagePtr<Chunk, Chunk> injectKeepAliveScript() {
  return std::make_unique<KeepAliveScriptInjector>();
}

}  // namespace help
