#include "email/delegation_group_keying.h"

#include <array>
#include <cstdint>
#include <map>

#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::jxmail {
namespace {

using KeyedEntities = std::map<NormalizedJxmailAddress, std::array<uint8_t, 32>>;

}  // namespace

bool delegation_group_is_keyed_correctly(
    const email_crypto::AsymmetricSigncryptCiphertextTransport& transport,
    const std::vector<EmailEntity>& entities) {
  KeyedEntities expected;
  for (const auto& entity : entities) {
    if (entity.get_entity_type() == EntityType::VIRTUAL_USER) continue;
    expected.emplace(entity.get_email_address(), WoofDigest(entity.get_entity_id()));
  }
  KeyedEntities found;
  for (const auto& record : transport.sigmat_transports()) {
    found.emplace(NormalizedJxmailAddress(record.encryption_email().email()),
                  WoofDigest(record.encryption_id()));
  }
  if (found.size() != expected.size()) return false;
  for (const auto& [address, digest] : found) {
    const auto it = expected.find(address);
    if (it == expected.end() || it->second != digest) return false;
  }
  return true;
}

}  // namespace jexobase::jxmail
