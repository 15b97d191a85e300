#pragma once

// The two derivations of a phone call that both sides must compute alike.

#include <string>

#include "api/user_id.h"
#include "zududur/cpp/key_types.h"

namespace jexobase::phone {

// The 32-byte call key of one participant (as a string of 32 bytes): HKDF
// with HMAC-SHA-256 over `input_key` (the X25519 shared secret), salted with
// the WOOF digest of the participant's CallKeyContext, with
// CtxStrPhoneEncryptionKeySessionKey as info.
std::string deriveKey(const jexobox::encryption::symmetric::SecretKey& input_key, const UserID& uid,
                      const std::string& hwid, const std::string& session_id);

// The call's 40-digit security code from the caller's and the callee's
// ephemeral public keys (34 bytes each) and the session id.
std::string callerSecurityCode(const jexobox::encryption::asymmetric::PublicKey& caller_key,
                               const jexobox::encryption::asymmetric::PublicKey& callee_key,
                               const std::string& session_id);

}  // namespace jexobase::phone
