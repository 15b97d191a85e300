#include <chrono>

#include "core/client_exception.h"
#include "core/internal_entity_does_not_exist.h"
#include "email/fingerprint_changes.h"
#include "email/signed_manifest.h"
#include "email/single_transport_email_key_finder.h"

namespace jexobase::jxmail {
namespace {

// Cached chain data younger than this is trusted for a new message.
constexpr std::chrono::milliseconds kLookupFreshness{172800000};

bool FromAddress(const EmailEntity& entity, const NormalizedJxmailAddress& address) {
  return entity.get_email_address() == address;
}

}  // namespace

bool entity_is_e2ee(EntityType type) {
  return type == EntityType::E2E_USER || type == EntityType::E2E_GROUP;
}

SignedManifestResult CreateSignedManifest(
    const std::shared_ptr<Context>& ctx, IEmailKeyFinder* key_finder,
    const std::string& sender_address, const std::string& signer_address,
    const std::vector<std::string>& recipients, const std::vector<std::string>& bcc_recipients,
    const std::vector<ManifestEntry>& entries, const std::string& bcc_header,
    const KeyResolutionOptions& options, contacts::IContactStorage* contact_storage) {
  KeyFindOptions find_options;
  find_options.SetFreshness(kLookupFreshness);
  if (options.force_latest && options.method != KeyResolutionMethod::Draft) {
    find_options.SetForceLatest();
  }

  const auto signer = key_finder
                          ->GetEntityWithSecretsFromEmail(
                              ctx, NormalizedJxmailAddress(signer_address), find_options)
                          .first;

  const NormalizedJxmailAddress sender(sender_address);
  SingleTransportEmailKeyFinder resolver(key_finder, options.method, sender);
  const auto sender_entities = resolver.GetEntityFromEmail(ctx, sender, find_options);
  if (!sender_entities || sender_entities->empty()) {
    throw InternalEntityDoesNotExist(sender.ToString());
  }

  std::vector<EmailEntity> all_entities;
  all_entities.reserve(sender_entities->size() + recipients.size() + bcc_recipients.size());
  bool end_to_end = true;
  for (const auto& entity : *sender_entities) {
    all_entities.push_back(entity);
    end_to_end =
        end_to_end && entity_is_e2ee(entity.get_entity_type()) && FromAddress(entity, sender);
  }
  // Verified correspondents that no longer resolve to the entity the user
  // verified, whatever the resolution made of them. A draft is sealed to
  // the sender alone; its recipients are placeholders.
  std::vector<FingerprintChange> fingerprint_changes;
  contacts::IContactStorage* const verified_contacts =
      options.method == KeyResolutionMethod::Draft ? nullptr : contact_storage;
  const auto add_recipients = [&](const std::vector<std::string>& addresses, bool type_counts) {
    for (const auto& text : addresses) {
      const NormalizedJxmailAddress address(text);
      std::optional<IEmailKeyFinder::EntityList> found;
      try {
        found = resolver.GetEntityFromEmail(ctx, address, find_options);
      } catch (const ClientException& refused) {
        // Refused as readable by the server: for a verified correspondent
        // that is a downgrade to report, not a mere failure.
        if (refused.get_error_code() != kExternalDisallowedCode) throw;
        auto change = verified_address_change(ctx, verified_contacts, address, {});
        if (!change) throw;
        fingerprint_changes.push_back(std::move(*change));
        continue;
      }
      if (auto change = verified_address_change(ctx, verified_contacts, address,
                                                found ? *found : IEmailKeyFinder::EntityList{})) {
        fingerprint_changes.push_back(std::move(*change));
      }
      if (!found) continue;
      for (const auto& entity : *found) {
        all_entities.push_back(entity);
        end_to_end = end_to_end && (!type_counts || entity_is_e2ee(entity.get_entity_type())) &&
                     FromAddress(entity, address);
      }
    }
  };
  add_recipients(recipients, true);
  // Only the address of a BCC recipient counts towards the flag.
  add_recipients(bcc_recipients, false);

  // A changed correspondent is reported before anything is sealed to keys
  // the user has not seen.
  add_unreported_changes(fingerprint_changes, fingerprint_changes_for_entities(
                                                  ctx, contact_storage, signer, all_entities));
  if (!fingerprint_changes.empty()) return SignedManifestResult{{}, std::move(fingerprint_changes)};

  std::optional<email_crypto::ManifestCiphertextTransport_Secrets> secrets;
  if (options.method != KeyResolutionMethod::Draft) secrets = resolver.GetTransportSecrets();

  return SignedManifestResult{
      encrypt_maybe_sign_manifest(sender, *sender_entities, &signer, all_entities, end_to_end,
                                  entries, bcc_header, secrets,
                                  options.password_expiration_seconds),
      {}};
}

}  // namespace jexobase::jxmail
