#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "api/user_id.h"
#include "phone/phone.pb.h"
#include "support/test_server_key.h"
#include "zududur/cpp/device_key.h"

namespace jexobase::phone {
class Call;
}

namespace jexobase::testing {

class PhoneTestContext;

// What a side of a phone call puts into the key pack it posts: who it is,
// the call, its ephemeral X25519 key (the transport's bytes, so that tests
// can announce keys of a wrong size), its device key, and the key server's
// binding of that device key, signed by `server_key` for the lifespan
// [lifespan_start, lifespan_end). Changing a field before signing makes the
// knobs: a pack for another user, device or call, a wrong key size, a
// lifespan in the past.
struct KeyPackSpec {
  UserID uid;
  std::string hwid;
  std::string session_id;
  std::string ephemeral_public_key;
  const DeviceKey* device_key = nullptr;
  const TestServerKey* server_key = nullptr;
  int64_t lifespan_start = 0;
  int64_t lifespan_end = 0;
};

// The spec of the pack that `side` (its user id, hardware id and device key)
// posts for `call`: the call's session id and ephemeral public key.
KeyPackSpec KeyPackSpecFor(const phone::Call& call, const PhoneTestContext& side,
                           const TestServerKey& server_key, int64_t lifespan_start,
                           int64_t lifespan_end);

// The pack as the key-pack poster and the key server make it: the device
// signature over the binding request, the server signature over the
// binding, and the device signature over the encryption-key material.
::phone::ParticipantKeyPack SignedKeyPack(const KeyPackSpec& spec);

// A payload carrying `pkp`; one carrying an acknowledgement with `acked`.
::phone::SendUserMessagePayload PkpPayload(const ::phone::ParticipantKeyPack& pkp);
::phone::SendUserMessagePayload AckPayload(bool acked);

// The bytes of a message carrying a stand-in key pack, as a partner sends
// it ahead of the call, for tests that look only at whether a call takes it
// up.
std::vector<std::uint8_t> EarlyKeyPackMessage();
// The same with a stand-in pack of exactly `pack_bytes` bytes (at least 4),
// padded in its device-key transport's spare bytes.
std::vector<std::uint8_t> EarlyKeyPackMessage(std::size_t pack_bytes);

}  // namespace jexobase::testing
