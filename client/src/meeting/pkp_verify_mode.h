#pragma once

namespace jexobase {

// How much of a participant key pack is checked. A follower of the leader
// participant list skips the signatures; everything that only reads the key
// pack itself (its hash, its participant, its annex) is always checked.
enum class PKPVerifyMode : int {
  // Every check, the device key's, the key server's and the announcements'
  // signatures and the lifespan included.
  kFull = 0,
  // The signature and lifespan checks are skipped.
  kSkipSignatures = 1,
};

}  // namespace jexobase
