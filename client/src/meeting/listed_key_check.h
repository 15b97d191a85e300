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
//
// One order is sound with the list apart from the key: a take-over that
// goes on from a list whose key this device never released (its box was
// lost, or the list is a predecessor's it did not follow). Moving the media
// crypto on to that key would encrypt with one a member departed since may
// hold, and a key it holds but no list names is no better; so the new
// leader encrypts on with what it released, starts nothing new, and the
// full key the take-over forces, past the list, moves everyone on. Until
// that next release, its lists may name the key taken over; any release
// ends that, and a release is still checked against the list.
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
  // This device takes the lead over with a list of generation `list`: a
  // list past what it released may stand until its next release.
  void TakingOver(std::uint32_t list);

 private:
  static void check(std::uint32_t released, std::uint32_t list, const std::string& when);

  mutable std::mutex mutex_;
  std::optional<std::uint32_t> released_;
  // The take-over's list a list may name, past the key released, until
  // the next release.
  std::optional<std::uint32_t> taken_over_ahead_;
};

}  // namespace jexobase::lpl
