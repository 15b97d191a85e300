#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <utility>
#include <vector>

namespace jexobase::testing {

// The calls a row left in flight, kept by its fixture rather than by the
// row: a future of std::async blocks its destructor until the call ends,
// so one left on the row's stack by a failed assertion would hang the row
// on a deadline nobody moves. The fixture ends them first, then lets go.
class CallsUnderWay {
 public:
  // `call` kept until this goes; the row reads it through the reference.
  template <typename T>
  std::future<T>& Add(std::future<T> call) {
    auto kept = std::make_unique<Kept<T>>(std::move(call));
    std::future<T>& future = kept->future;
    calls_.push_back(std::move(kept));
    return future;
  }

  // Every call kept has been answered (or its answer already taken).
  bool AllEnded() const {
    for (const auto& call : calls_) {
      if (!call->ended()) return false;
    }
    return true;
  }

 private:
  struct Call {
    virtual ~Call() = default;
    virtual bool ended() const = 0;
  };
  template <typename T>
  struct Kept final : Call {
    explicit Kept(std::future<T> call) : future(std::move(call)) {}
    bool ended() const override {
      return !future.valid() ||
             future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    std::future<T> future;
  };

  std::vector<std::unique_ptr<Call>> calls_;
};

}  // namespace jexobase::testing
