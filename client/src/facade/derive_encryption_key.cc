#include "api/derive_encryption_key.h"

#include "meeting/cached_derive_encryption_key.h"

namespace jexobase {

EncryptionKeyAndGeneration DeriveEncryptionKey(std::vector<uint8_t> const& seed,
                                               std::string const& meeting_id,
                                               std::string const& meeting_uuid,
                                               MeetingUserID const& sender,
                                               unsigned int const& generation) {
  const auto key =
      CachedDeriveEncryptionKey::Get().Do(seed, meeting_id, meeting_uuid, sender, generation);
  return EncryptionKeyAndGeneration{std::vector<uint8_t>(key.begin(), key.end()), generation};
}

}  // namespace jexobase
