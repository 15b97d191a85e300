#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace jexobase::lpl {

// A leader encrypts only with the generation of the list it publishes:
// the followers switch to what the list names, and a key released past it
// (or short of it) is one they hold, if at all, as a step no list named, so
// nobody hears the leader. Test builds keep a ledger of their own of the
// generation last handed to the media crypto for encryption, apart from
// the rules meant to keep it listed, and report a leader that releases a
// generation the list it is about to publish does not name, or publishes a
// list that does not name the generation it released
// (core/check_report.h). Other builds keep and check nothing.
class ListedKeyCheck {
 public:
  // `generation` reached the media crypto for encryption: switched to at
  // once when `moving_back`, else scheduled, which the media crypto refuses
  // below what it holds. `leading_list` is the generation of the list this
  // device publishes next, when it leads.
  void Released(std::uint32_t generation, bool moving_back,
                std::optional<std::uint32_t> leading_list);
  // This device, leading, signs a list of generation `list`.
  void Publishing(std::uint32_t list) const;

 private:
  static void check(std::uint32_t released, std::uint32_t list, const std::string& when);

  mutable std::mutex mutex_;
  std::optional<std::uint32_t> released_;
};

}  // namespace jexobase::lpl
