#include "devicekeys/ephemeral_key_list.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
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

void SaveOrDeleteEphemeralKeyList(ISecretStore& store, const std::string& list,
                                  const client::SavedEphemeralDeviceKeys& keys) {
  if (keys.keys().empty()) {
    store.Delete(list);
  } else {
    StoreEphemeralKeyList(store, list, keys);
  }
}

void ForgetListedKeys(ISecretStore& store, client::SavedEphemeralDeviceKeys& keys,
                      const std::vector<std::string>& names,
                      const std::function<void(const std::exception&)>& refused) {
  for (const std::string& name : names) {
    try {
      store.Delete(name);
    } catch (const std::exception& e) {
      refused(e);
      continue;
    }
    auto& listed = *keys.mutable_keys();
    listed.erase(std::remove(listed.begin(), listed.end(), name), listed.end());
  }
}

}  // namespace jexobase
