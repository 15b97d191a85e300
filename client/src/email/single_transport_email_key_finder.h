#pragma once

// Resolves the recipients of one outgoing message. Addresses with an internal
// entity get what the account's key finder returns; the others are handled
// as the sender chose (refused, skipped, draft placeholders or one-message
// keys). The one-message seeds are created on first need and kept for the
// whole message so that they can travel in the manifest.

#include <memory>
#include <optional>
#include <unordered_map>

#include "api/key_resolution_options.h"
#include "email/i_email_key_finder.h"
#include "email_crypto/manifest.pb.h"
#include "keymaterial/email/normalized_jxmail_address.h"
#include "zududur/cpp/key_find_options.h"
#include "zududur/cpp/secret_key_seed.h"

namespace jexobase {
class Context;
}

namespace jexobase::jxmail {

// The code of the ClientException that refuses an address, under
// ExternalDisallowed, whose mail the server could read.
inline constexpr int kExternalDisallowedCode = 10004;

// One object per message, used by one thread at a time.
class SingleTransportEmailKeyFinder {
 public:
  // `finder` is borrowed and must outlive this object.
  SingleTransportEmailKeyFinder(IEmailKeyFinder* finder, KeyResolutionMethod method,
                                NormalizedJxmailAddress sender);

  // The entities to encrypt to for `address`; absent: leave it out. `ctx` and
  // `options` reach the wrapped finder unchanged.
  std::optional<IEmailKeyFinder::EntityList> GetEntityFromEmail(
      const std::shared_ptr<Context>& ctx, const NormalizedJxmailAddress& address,
      const KeyFindOptions& options);

  // The seeds created so far: the shared transport seed and one entry per
  // password recipient.
  email_crypto::ManifestCiphertextTransport_Secrets GetTransportSecrets() const;

 private:
  IEmailKeyFinder::EntityList resolveInternal(const std::shared_ptr<Context>& ctx,
                                              const NormalizedJxmailAddress& address,
                                              const KeyFindOptions& options);
  std::optional<IEmailKeyFinder::EntityList> resolveExternal(
      const NormalizedJxmailAddress& address);
  const SecretKeySeedBase& transportSeed();
  const SecretKeySeedBase& passwordSeed(const NormalizedJxmailAddress& address);

  IEmailKeyFinder* finder_;
  KeyResolutionMethod method_;
  NormalizedJxmailAddress sender_;
  std::optional<SecretKeySeedBase> transport_seed_;
  std::unordered_map<NormalizedJxmailAddress, SecretKeySeedBase> password_seeds_;
};

}  // namespace jexobase::jxmail
