/*
 * Compares the released generation with the list's both when a leader releases a key and when it
 * signs a list, so a mismatch shows whichever comes second; the ledger is read under the mutex,
 * the report made after unlocking.
 */
#include "meeting/listed_key_check.h"

#include <algorithm>
#include <string>

#include "core/check_report.h"

namespace jexobase::lpl {
namespace {

#ifdef JEXOBASE_LISTED_KEY_CHECK
constexpr bool kEnabled = true;
#else
constexpr bool kEnabled = false;
#endif

}  // namespace

void ListedKeyCheck::Released(std::uint32_t generation, bool moving_back,
                              std::optional<std::uint32_t> leading_list) {
  if (!kEnabled) return;
  std::uint32_t released = generation;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // With 7 recorded, a scheduled 5 is checked as 7; moving back to 5 records 5.
    if (!moving_back && released_) released = std::max(released, *released_);
    released_ = released;
    taken_over_ahead_.reset();
  }
  if (leading_list) check(released, *leading_list, "released");
}

void ListedKeyCheck::Publishing(std::uint32_t list) const {
  if (!kEnabled) return;
  std::optional<std::uint32_t> released;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Excuses that exact list alone: with 9 taken over, 10 is still checked. An empty optional
    // equals no generation, not even 0.
    if (taken_over_ahead_ == list) return;
    released = released_;
  }
  // Nothing released encrypts nothing.
  if (released) check(*released, list, "published");
}

void ListedKeyCheck::TakingOver(std::uint32_t list) {
  if (!kEnabled) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  taken_over_ahead_.reset();
  // Released 5 with list 7 is excused; released 7 with list 5 is not.
  if (released_ && *released_ < list) taken_over_ahead_ = list;
}

void ListedKeyCheck::check(std::uint32_t released, std::uint32_t list, const std::string& when) {
  if (released == list) return;
  ReportFailedCheck(
      "a leader encrypts with a generation its list does not name: " + std::to_string(released) +
      " in the media crypto as a list of " + std::to_string(list) + " is " + when);
}

}  // namespace jexobase::lpl
