#include "support/fake_device_keys.h"

#include <algorithm>
#include <exception>

#include "api/user_id.h"
#include "core/protocol_constants.h"
#include "raradiver/device_key_statements.h"
#include "zududur/cpp/signing_key_verifying_only.h"

namespace jexobase::testing {

namespace {

bool signatureVerifies(const raradiver::v1::PostDeviceKeyRequest& request) {
  jexobox::signing::PublicKey key;
  jexobox::signing::DetachedSig sig;
  if (request.device_key().key().size() != key.size() || request.sig().sig().size() != sig.size()) {
    return false;
  }
  std::copy_n(request.device_key().key().begin(), key.size(), key.begin());
  std::copy_n(request.sig().sig().begin(), sig.size(), sig.begin());
  try {
    SigningKeyVerifyingOnly(key).Verify(
        CtxStrPostDeviceKeyWOOF,
        postDeviceKeySigHash(UserID(request.uid().uid()), request.device_id().device_id(),
                             request.client_time().time(), key),
        sig);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool FakeDeviceKeys::Post(const raradiver::v1::PostDeviceKeyRequest& request) {
  if (!signatureVerifies(request)) return false;
  records_[{request.uid().uid(), request.device_id().device_id()}] = FakeDeviceKeyRecord{
      request.device_key().key(), request.kwk().key(), request.is_ephemeral(),
      request.is_anonymous()};
  return true;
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
