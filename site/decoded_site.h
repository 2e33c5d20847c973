// The decoded help site: one value computed once, when a request first needs it.
#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "site/site_tree.h"

namespace help {

// A value computed on first use by the first caller of get(). Callers that arrive while it is
// being computed wait for that outcome. A failure is stored and raised again to every later
// caller; the computation is never retried (std::call_once alone would retry after a throw, so
// the computation's outcome, value or failure, is caught and kept).
template <typename Value>
class OnceValue {
 public:
  explicit OnceValue(std::function<Value()> compute) : compute_(std::move(compute)) {}
  OnceValue(const OnceValue&) = delete;
  OnceValue& operator=(const OnceValue&) = delete;

  const Value& get() {
    std::call_once(once_, [this] {
      try {
        value_.emplace(compute_());
      } catch (...) {
        failure_ = std::current_exception();
      }
    });
    if (failure_) std::rethrow_exception(failure_);
    return *value_;
  }

 private:
  std::function<Value()> compute_;
  std::once_flag once_;
  std::optional<Value> value_;
  std::exception_ptr failure_;
};

// The whole chain over one block view: payload, inflation, archive, tree.
SiteTree decodeSiteBlock(std::string_view block);

// The site in this executable's own block, decoded on first use; raises the decoding's failure.
const SiteTree& decodedSite();

}  // namespace help
