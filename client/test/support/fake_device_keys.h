#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "raradiver/v1/raradiver.pb.h"

namespace jexobase::testing {

// What the key server keeps for one (user, device identifier) once a device
// key has been posted for it.
struct FakeDeviceKeyRecord {
  std::string key;  // the 34-byte public signing key
  std::string kwk;  // the key-wrapping key, as posted
  bool is_ephemeral = false;
  bool is_anonymous = false;
};

// The key server's phase-1 device keys: (user, identifier) -> (key, KWK,
// flags). A post is kept only when the new key's signature over its
// statement verifies, as the real server checks it. Not thread-safe: the
// fake key server calls it under its own lock.
// Whether the revocation is signed over its statement by the key it
// revokes (a device revoking itself).
bool RevocationSignedByItsKey(const raradiver::v1::RevokeDeviceKeyRequest& request);

class FakeDeviceKeys {
 public:
  // Replaces the record of the request's (user, identifier) and returns
  // true when the signature verifies; otherwise keeps nothing and returns
  // false.
  bool Post(const raradiver::v1::PostDeviceKeyRequest& request);
  // Removes the record of the request's (user, identifier) when it holds
  // the key to revoke.
  void Revoke(const raradiver::v1::RevokeDeviceKeyRequest& request);
  std::optional<FakeDeviceKeyRecord> Find(const std::string& uid,
                                          const std::string& device_id) const;
  // Sets the record's KWK (any length, so that tests can hand out wrong
  // ones), making a record without key when there is none.
  void SetKeyWrappingKey(const std::string& uid, const std::string& device_id,
                         const std::string& kwk);

 private:
  std::map<std::pair<std::string, std::string>, FakeDeviceKeyRecord> records_;
};

}  // namespace jexobase::testing
