#pragma once

namespace jexobase {

// How much of a participant key pack is checked. A follower of the leader
// participant list skips the announcements' signatures; everything that only
// reads the key pack itself (its hash, its participant, its annex) and the
// key server's meeting binding, which alone ties the device key to the
// participant, are always checked.
enum class PKPVerifyMode : int {
  // Every check, the device key's, the key server's and the announcements'
  // signatures and the lifespan included.
  kFull = 0,
  // The announcements' signatures and the lifespan are not checked.
  kSkipSignatures = 1,
};

}  // namespace jexobase
