#pragma once

// Checks of one of the key server's signing keys. A record is trusted only
// when the key has signed its own statement (key and lifespan) and the P-256
// key of the certificate chain that the record names has signed the same
// statement. The chains themselves are verified beforehand (X.509 with a
// stapled OCSP response); these checks take the leaf keys of the chains that
// passed, by name.

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <string>

#include "core/clock.h"
#include "raradiver/v1/types.pb.h"
#include "zududur/cpp/key_types.h"
#include "zududur/cpp/p256.h"
#include "zududur/cpp/signing_key_verifying_only.h"

namespace jexobase {

// Chain name to the P-256 key of that chain's verified leaf.
using ServerKeyBindingKeys = std::map<std::string, jexobox::signing::p256::PublicKey>;

// The two signatures of a record, to tell a caller which one failed.
enum class ServerKeySignature { kSelf, kBinding };
// Told of a signature that does not verify, with the check's exception,
// before that exception propagates. Size and lookup failures are not
// signature failures.
using ServerKeySignatureFailure =
    std::function<void(ServerKeySignature signature, const std::exception& error)>;

// What both signatures of a record cover: the WOOF hash of its statement
// (field 1; the empty statement's when the record has none).
std::array<uint8_t, 32> ServerKeyDigest(const raradiver::v1::ServerKey& record);

// The key of the statement, which must be exactly 34 bytes (CryptoException
// 31) and must have signed `digest` under CtxStrServerKeyWOOF with the first
// 64 bytes of the record's sig (CryptoException from the signature check).
jexobox::signing::PublicKey VerifyServerKeySelfSignature(
    const raradiver::v1::ServerKey& record, const std::array<uint8_t, 32>& digest,
    const ServerKeySignatureFailure& on_failure = {});

// The record's fingerprint must name one of `binding_keys` (ClientException
// 1, extended code 104, otherwise), and that key's ECDSA signature in the
// binding bundle must verify over `digest` without a context
// (CryptoException from the signature check).
void VerifyServerKeyBinding(const raradiver::v1::ServerKey& record,
                            const std::array<uint8_t, 32>& digest,
                            const ServerKeyBindingKeys& binding_keys,
                            const ServerKeySignatureFailure& on_failure = {});

// All checks in order: digest, key size, self signature, binding. The result
// keeps the statement's lifespan as sent, unchecked, and the borrowed clock;
// signatures checked with it test the lifespan.
SigningKeyVerifyingOnlyWithLifespan VerifyServerSigningKey(
    const raradiver::v1::ServerKey& record, const ServerKeyBindingKeys& binding_keys, IClock* clock,
    const ServerKeySignatureFailure& on_failure = {});

}  // namespace jexobase
