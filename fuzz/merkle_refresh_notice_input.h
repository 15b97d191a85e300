#pragma once

// The input of the merkle refresh notice fuzz target, which the seed writer
// also uses: a first byte choosing the user's devices and whether a stored
// reminder record follows, a second byte placing the first active device's
// age against the reminder delay, then the record's bytes.

#include <cstdint>
#include <string>

namespace jexobase::fuzz_input {

// Bits 0-1 of the first byte: the active devices (0 to 3); bits 2-3: the
// revoked ones; kNoticeStored: the rest of the input is the stored record.
constexpr std::uint8_t kNoticeActiveMask = 0x03;
constexpr int kNoticeRevokedShift = 2;
constexpr std::uint8_t kNoticeStored = 0x10;
// The second byte, as a signed count of hours: the first active device was
// added that long past the reminder delay ago (negative: too young).
constexpr std::int64_t kNoticeAgeStep = 3'600LL * 1'000'000'000LL;
constexpr std::int64_t kNoticeReminderDelay = 5 * 86'400LL * 1'000'000'000LL;

inline std::string NoticeInput(int active, int revoked, std::int8_t hours_past_delay,
                               const std::string* record) {
  const auto devices = static_cast<std::uint8_t>(active | (revoked << kNoticeRevokedShift) |
                                                 (record != nullptr ? kNoticeStored : 0));
  return std::string{static_cast<char>(devices), static_cast<char>(hours_past_delay)} +
         (record != nullptr ? *record : std::string());
}

}  // namespace jexobase::fuzz_input
