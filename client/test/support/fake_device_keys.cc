#include "support/fake_device_keys.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>

#include "api/user_id.h"
#include "core/protocol_constants.h"
#include "raradiver/device_key_statements.h"
#include "zududur/cpp/signing_key_verifying_only.h"

namespace jexobase::testing {

namespace {

// Copies `bytes` into `out` when the sizes match.
template <typename Fixed>
bool copied(const std::string& bytes, Fixed& out) {
  if (bytes.size() != out.size()) return false;
  std::copy_n(bytes.begin(), out.size(), out.begin());
  return true;
}

bool verifies(const jexobox::signing::PublicKey& key, const std::string& sig_bytes,
              const std::string& context, const std::array<uint8_t, 32>& hash) {
  jexobox::signing::DetachedSig sig;
  if (!copied(sig_bytes, sig)) return false;
  try {
    SigningKeyVerifyingOnly(key).Verify(context, hash, sig);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool signatureVerifies(const raradiver::v1::PostDeviceKeyRequest& request) {
  jexobox::signing::PublicKey key;
  if (!copied(request.device_key().key(), key)) return false;
  return verifies(key, request.sig().sig(), CtxStrPostDeviceKeyWOOF,
                  postDeviceKeySigHash(UserID(request.uid().uid()), request.device_id().device_id(),
                                       request.client_time().time(), key));
}

}  // namespace

bool RevocationSignedByItsKey(const raradiver::v1::RevokeDeviceKeyRequest& request) {
  jexobox::signing::PublicKey key;
  jexobox::signing::PublicKey to_revoke;
  if (!copied(request.device_key().key(), key) ||
      !copied(request.device_key_to_revoke().key(), to_revoke) || key != to_revoke) {
    return false;
  }
  return verifies(
      key, request.sig().sig(), CtxStrRevokeDeviceKeyWOOF,
      revokeDeviceKeySigHash(UserID(request.uid().uid()), request.device_id().device_id(),
                             request.client_time().time(), key, to_revoke));
}

bool FakeDeviceKeys::Post(const raradiver::v1::PostDeviceKeyRequest& request) {
  if (!signatureVerifies(request)) return false;
  records_[{request.uid().uid(), request.device_id().device_id()}] =
      FakeDeviceKeyRecord{request.device_key().key(), request.kwk().key(), request.is_ephemeral(),
                          request.is_anonymous()};
  return true;
}

void FakeDeviceKeys::Revoke(const raradiver::v1::RevokeDeviceKeyRequest& request) {
  // As the real server: the statement names the device, and only that
  // device's record goes, when it holds the key revoked.
  const auto it = records_.find({request.uid().uid(), request.device_id().device_id()});
  if (it != records_.end() && it->second.key == request.device_key_to_revoke().key()) {
    records_.erase(it);
  }
}

std::optional<FakeDeviceKeyRecord> FakeDeviceKeys::Find(const std::string& uid,
                                                        const std::string& device_id) const {
  const auto it = records_.find({uid, device_id});
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

void FakeDeviceKeys::SetKeyWrappingKey(const std::string& uid, const std::string& device_id,
                                       const std::string& kwk) {
  records_[{uid, device_id}].kwk = kwk;
}

}  // namespace jexobase::testing
