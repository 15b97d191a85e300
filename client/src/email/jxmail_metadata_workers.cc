/*
 * Does the work behind the metadata calls: it resolves the owner's address, fetches the signed-in
 * user's secrets, and encrypts an item for the owner's entities or opens one made for them. Owner
 * and user may differ, as when the owner is a group the user belongs to. Encryption stops with a
 * report if a fingerprint has changed. Decryption picks the record for the user's own address,
 * works out who signed, and checks that signer unless the server encrypted the item. The helpers
 * fail by throwing, and runWithCatch in each worker makes that an error result.
 */
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/need_device_approval_response.h"
#include "core/client_exception.h"
#include "core/proto_parse.h"
#include "core/run_with_catch.h"
#include "core/trace_logger.h"
#include "email/asymmetric_signcrypt.h"
#include "email/delegation_group_keying.h"
#include "email/entity_lookups.h"
#include "email/fingerprint_change_report.h"
#include "email/fingerprint_changes.h"
#include "email/jxmail.h"
#include "email/jxmail_tasks.h"
#include "email/metadata_signer.h"
#include "email/signcrypt_config.h"
#include "email_crypto/signcrypt.pb.h"
#include "keymaterial/email/service_entity_addresses.h"
#include "runtime/global_context.h"
#include "runtime/manager.h"
#include "zududur/cpp/key_access_error.h"
#include "zududur/cpp/key_find_options.h"

namespace jexobase::jxmail {
namespace {

// The key exists but this device may use it only once another of the
// user's devices approves.
constexpr int kErrorCodeNeedsApproval = 50001;
// Raised when an item holds no record for the signed-in user's address, meaning that it was not
// made for this reader.
constexpr int kErrorCodeNoRecipientEntry = 50006;
constexpr auto kUndecryptableMetadata = static_cast<InternalErrorExtendedCode>(51);

// What the owning address resolves to now: the item is made for these
// entities, and a reader compares the item's records against them.
struct OwnerEntities {
  // Everything the lookup returned for the address, while owner is a separate copy of the entity
  // at the address itself.
  std::vector<EmailEntity> entities;
  EmailEntity owner;
};

// One lookup supplies both fields, so the owner and the key holders cannot come from different
// states of the directory. The owner is taken out before the vector is moved away.
OwnerEntities lookUpOwner(std::shared_ptr<Context> const& ctx, IEmailKeyFinder& finder,
                          std::string const& owner_address) {
  NormalizedJxmailAddress const address(owner_address);
  std::vector<EmailEntity> entities = finder.GetEntityFromEmail(ctx, address, KeyFindOptions());
  EmailEntity owner = find_entity_by_email(address, entities);
  return {std::move(entities), std::move(owner)};
}

// The record made for the reader: the first one at its address.
email_crypto::AsymmetricSigncryptSigmatTransport const& recordFor(
    email_crypto::AsymmetricSigncryptCiphertextTransport const& transport,
    NormalizedJxmailAddress const& reader) {
  // Both addresses are compared in normalised form, so spelling makes no difference. With records
  // for A, B and B, reader B gets the second of the three. The returned reference points into
  // transport, which has to outlive it.
  for (auto const& record : transport.sigmat_transports()) {
    if (NormalizedJxmailAddress(record.encryption_email().email()) == reader) return record;
  }
  throw ClientException(kErrorCodeNoRecipientEntry,
                        "operator(): no ciphertext found for " + reader.ToString(), EXT_CODE_NONE);
}

// An item that speaks for its owner is accepted only from the signed-in
// user or one of the owner's key holders: anybody else with a genuine key
// could otherwise write the owner's settings and labels.
void checkSignerMaySpeakForOwner(EmailEntity const& signer, OwnerEntities const& owner,
                                 NormalizedJxmailAddress const& own_address) {
  // The user's own items pass at once, even if the owner's current entities no longer include the
  // user.
  if (signer.get_email_address() == own_address) return;
  // For a group held by A and B, an item signed by B is accepted, and one signed by C is refused
  // unless C is the signed-in user.
  for (auto const& holder : owner.entities) {
    if (holder == signer) return;
  }
  throw ClientException(1,
                        "operator(): signer " + signer.get_email_address().ToString() +
                            " holds no key of " + owner.owner.get_email_address().ToString(),
                        kUndecryptableMetadata);
}

}  // namespace

// Makes an item for the owner's entities with the signed-in user as sender, or returns a
// fingerprint report in its place.
ErrorOrResult<std::string, ErrorDesc> Jxmail::encryptMetadataInWorker(
    std::shared_ptr<Context> const& ctx, std::string const& call_id, std::string const& trace_name,
    std::string const& owner_address, std::string const& plaintext,
    AsymmetricSigncryptConfig const& config) {
  return runWithCatch<std::string>(
      "encryptMetadataInWorker", [&]() -> ErrorOrResult<std::string, ErrorDesc> {
        TraceLogger const trace(ctx, trace_name, this, "encryptMetadataInWorker", __LINE__);
        GCtx()->CheckMinManifestVersion();
        OwnerEntities const owner = lookUpOwner(ctx, *key_finder_, owner_address);
        // The secrets come from the user's own address, not the owner's, so an item for a shared
        // owner still names the person who made it.
        EmailEntityWithSecrets const sender =
            key_finder_->GetEntityWithSecretsFromEmail(ctx, own_address_, KeyFindOptions()).first;
        // An owner the user verified must still be the entity verified.
        std::vector<FingerprintChange> changes;
        // This check looks at the address as a whole and the next one at the entities and the
        // sender. The second adds to the same list, so one report covers both.
        if (auto change = verified_address_change(
                ctx, contact_storage_.get(), owner.owner.get_email_address(), owner.entities)) {
          changes.push_back(std::move(*change));
        }
        add_unreported_changes(changes, fingerprint_changes_for_entities(
                                            ctx, contact_storage_.get(), sender, owner.entities));
        // Returning before the encryption below means that no item is made for keys whose change
        // the user has yet to be told about.
        if (!changes.empty()) {
          return report_fingerprint_changes(*GetManager(), ctx, call_id, std::move(changes));
        }
        return asymmetric_encrypt_metadata(owner.owner, &sender, owner.entities, plaintext, config);
      });
}

// Opens an item for the signed-in user. A null server_config means that this kind of metadata is
// never accepted from the server.
ErrorOrResult<MetadataDecryptionResponse, ErrorDesc> Jxmail::decryptMetadataInWorker(
    std::shared_ptr<Context> const& ctx, std::string const& call_id, std::string const& trace_name,
    std::string const& owner_address, std::string const& ciphertext,
    AsymmetricSigncryptConfig const& config, AsymmetricSigncryptConfig const* server_config) {
  return runWithCatch<MetadataDecryptionResponse>(
      "decryptMetadataInWorker", [&]() -> ErrorOrResult<MetadataDecryptionResponse, ErrorDesc> {
        // This try sits inside runWithCatch so that a KeyAccessError is seen while it still
        // carries its approvers, before it is turned into a plain error description.
        try {
          TraceLogger const trace(ctx, trace_name, this, "decryptMetadataInWorker", __LINE__);
          GCtx()->CheckMinManifestVersion();
          OwnerEntities const owner = lookUpOwner(ctx, *key_finder_, owner_address);
          auto const transport =
              protoParseFromString<email_crypto::AsymmetricSigncryptCiphertextTransport>(
                  ciphertext);
          // So far this is only what the item claims. It selects the path and the key to look up;
          // the proof comes from the decryption below.
          auto const [signer_address, signer_device] = extract_metadata_signer(transport);
          // Such an item is checked only against the key derived from the
          // exchange, so it authenticates no sender: labels alone may take
          // this path.
          bool const server_encrypted = signer_address == NormalizedJxmailAddress(ServerDHEntityID);

          auto const& record = recordFor(transport, own_address_);
          // The secrets are requested for the generation the record names, not the newest: an item
          // made under generation 3 asks for 3 even if the user is now at 5.
          EmailEntityWithSecrets const reader =
              key_finder_
                  ->GetEntityWithSecretsFromEmail(
                      ctx, own_address_,
                      KeyFindOptions().SetNeedKeyGeneration(record.encryption_kid().generation()))
                  .first;

          MetadataDecryptionResponse response;
          if (server_encrypted) {
            if (server_config == nullptr) {
              throw ClientException(
                  1,
                  "operator(): Cannot decrypt, this kind of metadata shouldn't have been "
                  "server-encrypted",
                  EXT_CODE_NONE);
            }
            // A null signer is passed, and the response's signer address and key validity stay as
            // constructed, so the host is shown no verified sender.
            response.plaintext = asymmetric_decrypt_metadata(owner.owner, nullptr, &reader,
                                                             transport, *server_config)
                                     .plaintext;
          } else {
            // The signature must verify under the key the finder knows for
            // the claimed device, not under anything the item carries.
            auto const signer_entities = key_finder_->GetEntityFromEmail(
                ctx, signer_address, KeyFindOptions().SetNeedSigningID(signer_device));
            EmailEntity const signer = find_entity_by_email(signer_address, signer_entities);
            // Only configurations marked owner_signed limit who may sign. The check comes before
            // decryption, so a refused signer's plaintext is never produced.
            if (config.owner_signed) checkSignerMaySpeakForOwner(signer, owner, own_address_);
            auto verified =
                asymmetric_decrypt_metadata(owner.owner, &signer, &reader, transport, config);
            response.plaintext = std::move(verified.plaintext);
            // Taken from the entity the finder returned, not from the text in the item.
            response.signer_address = signer.get_email_address().ToString();
            response.signer_key_validity = verified.signer_key_validity;
          }
          // Judged on both paths against the owner's entities as they are now. A wrong keying does
          // not hold back the plaintext: the host gets it with the flag set to true.
          response.delegation_group_keyed_incorrectly =
              !delegation_group_is_keyed_correctly(transport, owner.entities);
          return response;
        } catch (KeyAccessError const& error) {
          if (error.get_error_code() == kErrorCodeNeedsApproval) {
            // A separate notice with the call id and the approvers lets the host tie the approval
            // request to this call.
            GetManager()->PushTask(ctx,
                                   std::make_unique<NeedDeviceApprovalTask>(
                                       call_id, NeedDeviceApprovalResponse{error.get_approvers()}));
          }
          // Rethrown with or without the notice, so the call itself still ends in an error; a bare
          // throw keeps the exception's exact type.
          throw;
        }
      });
}

}  // namespace jexobase::jxmail
