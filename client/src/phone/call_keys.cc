#include "phone/call_keys.h"

#include "core/protocol_constants.h"
#include "phone/phone.pb.h"
#include "zududur/cpp/public_key_hex.h"
#include "zududur/cpp/secret_key.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::phone {

std::string deriveKey(const jexobox::encryption::symmetric::SecretKey& input_key, const UserID& uid,
                      const std::string& hwid, const std::string& session_id) {
  ::phone::CallKeyContext context;
  context.set_uid(uid);
  context.set_hardware_id(hwid);
  context.set_call_session_id(session_id);
  const SecretKey derived =
      SecretKey::DeriveFrom(input_key, CtxStrPhoneEncryptionKeySessionKey, WoofDigest(context));
  const auto& bytes = derived.GetSecretKey();
  return std::string(bytes.begin(), bytes.end());
}

std::string callerSecurityCode(const jexobox::encryption::asymmetric::PublicKey& caller_key,
                               const jexobox::encryption::asymmetric::PublicKey& callee_key,
                               const std::string& session_id) {
  ::phone::SecurityCodePayload payload;
  payload.set_label(CtxStrPhoneSecurityCodeWOOF);
  payload.set_caller_public_key(caller_key.data(), caller_key.size());
  payload.set_callee_public_key(callee_key.data(), callee_key.size());
  payload.set_call_session_id(session_id);
  return SecurityCode(WoofDigest(payload));
}

}  // namespace jexobase::phone
