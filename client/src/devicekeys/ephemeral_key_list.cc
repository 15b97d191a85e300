#include "devicekeys/ephemeral_key_list.h"

#include <cstdint>
#include <vector>

#include "api/i_secret_store.h"
#include "core/proto_parse.h"
#include "core/proto_serialize.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {

// Every value the host's store keeps is handled as a secret: no copy of it
// goes back to the heap unwiped.

std::optional<client::SavedEphemeralDeviceKeys> LoadEphemeralKeyList(ISecretStore& store,
                                                                     const std::string& list) {
  std::vector<uint8_t> stored;
  const jexobox::util::BytesWiper wipe_stored{&stored};
  if (!store.Get(list, &stored)) return std::nullopt;
  std::string text(stored.begin(), stored.end());
  const jexobox::util::StringWiper wipe_text{&text};
  return protoParseFromString<client::SavedEphemeralDeviceKeys>(text);
}

void StoreEphemeralKeyList(ISecretStore& store, const std::string& list,
                           const client::SavedEphemeralDeviceKeys& keys) {
  std::string text = protoSerializeToString(keys);
  const jexobox::util::StringWiper wipe_text{&text};
  std::vector<uint8_t> bytes(text.begin(), text.end());
  const jexobox::util::BytesWiper wipe_bytes{&bytes};
  store.Set(list, bytes);
}

}  // namespace jexobase
