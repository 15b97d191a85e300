/*
 * Resolves e-mail addresses and reports what kind of entity stands behind each, with the
 * fingerprints of users and groups and whether they match what is stored for the contact. Both
 * public calls queue work that ends in the private hasIdentityByEmailBatch, the single call being
 * a batch of one. That method sends the finder one table of distinct addresses and turns the
 * answers into responses. A batch succeeds or fails as a whole: one failed answer or one unknown
 * or external entity throws, and the responses already built are lost.
 */
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "contacts/i_contact_storage.h"
#include "core/client_exception.h"
#include "core/entry_call.h"
#include "core/enum_names.h"
#include "core/internal_entity_does_not_exist.h"
#include "core/trace_logger.h"
#include "email/entity_lookups.h"
#include "email/fingerprint_changes.h"
#include "email/jxmail.h"
#include "email/jxmail_run_async.h"
#include "email/jxmail_tasks.h"
#include "email/signed_manifest.h"
#include "email/stored_contact_fingerprint.h"
#include "ipc/error_desc_to_exception.h"
#include "keymaterial/email/email_names.h"
#include "runtime/global_context.h"
#include "zududur/cpp/key_find_options.h"

namespace jexobase::jxmail {
namespace {

constexpr char kBatchFunc[] = "hasIdentityByEmailBatch";

using Fingerprints =
    std::unordered_map<std::string, EmailIdentityResponse::SigchainFingerprintItem>;

// One entry per distinct normalised address, always for the latest keys.
IEmailKeyFinder::BatchRequest requestTable(std::vector<std::string> const& addresses) {
  // A repeated address is dropped by emplace, which keeps the entry already there: three inputs of
  // which two normalise alike give a table of two. The reserved size is therefore an upper bound.
  IEmailKeyFinder::BatchRequest table;
  table.reserve(addresses.size());
  KeyFindOptions const latest = KeyFindOptions().SetForceLatest();
  for (auto const& address : addresses) table.emplace(NormalizedJxmailAddress(address), latest);
  return table;
}

// Every entity of the answer, read as the kind of contact the found entity
// is: a group's members are remembered as part of the group. An entity
// under an address the user verified for another entity is not the one
// verified, whatever its own record says.
Fingerprints fingerprintsOf(std::shared_ptr<Context> const& ctx, contacts::IContactStorage& storage,
                            EntityType found_type, std::vector<EmailEntity> const& entities) {
  // Keyed by normalised address; should two entities share one, the later replaces the earlier.
  Fingerprints fingerprints;
  for (EmailEntity const& entity : entities) {
    std::optional<std::string> const stored =
        stored_contact_fingerprint(ctx, storage, found_type, entity.get_entity_id());
    std::string current = entity.get_fingerprint();
    // The entity is passed as a list of one, so the question is whether this very entity, not the
    // group as a whole, departs from what was verified at its address.
    bool const another_verified =
        verified_address_change(ctx, &storage, entity.get_email_address(), {entity}).has_value();
    // Both conditions must hold. An empty optional never equals a string, so a contact with no
    // stored fingerprint comes out UNVERIFIED without a test of its own. A matching fingerprint is
    // UNVERIFIED too when the address was verified for another entity.
    FingerprintVerificationStatus const verification =
        stored == current && !another_verified ? FingerprintVerificationStatus::VERIFIED
                                               : FingerprintVerificationStatus::UNVERIFIED;
    // The fingerprint is moved only here, after the comparison above has read it.
    fingerprints.insert_or_assign(
        entity.get_email_address().ToString(),
        EmailIdentityResponse::SigchainFingerprintItem{std::move(current), verification});
  }
  return fingerprints;
}

}  // namespace

void Jxmail::HasIdentityByEmail(std::string const& call_id, std::string const& address) {
  const EntryCall call(lifecycle());
  if (!serves(__func__, call_id)) return;
  runAsync<EmailIdentityResponse, OnHasIdentityByEmailTask>(
      call_id, "HasIdentityByEmail",
      [this, address](
          std::shared_ptr<Context> const& ctx) -> ErrorOrResult<EmailIdentityResponse, ErrorDesc> {
        TraceLogger const trace(ctx, address, this, "HasIdentityByEmail", __LINE__);
        // at() throws out_of_range when the finder left the address out.
        return hasIdentityByEmailBatch(ctx, {address}).at(0);
      });
}

// Responses follow the finder's answers, not the order of the addresses, and duplicates are
// merged: of five addresses with two alike, four are looked up. The host has to match responses by
// their email field, not by position.
void Jxmail::HasIdentityByEmailBatch(std::string const& call_id,
                                     std::vector<std::string> const& addresses) {
  const EntryCall call(lifecycle());
  if (!serves(__func__, call_id)) return;
  runAsync<std::vector<EmailIdentityResponse>, OnHasIdentityByEmailBatchTask>(
      call_id, "HasIdentityByEmailBatch",
      [this, addresses](std::shared_ptr<Context> const& ctx)
          -> ErrorOrResult<std::vector<EmailIdentityResponse>, ErrorDesc> {
        TraceLogger const trace(ctx, std::to_string(addresses.size()), this,
                                "HasIdentityByEmailBatch", __LINE__);
        return hasIdentityByEmailBatch(ctx, addresses);
      });
}

std::vector<EmailIdentityResponse> Jxmail::hasIdentityByEmailBatch(
    std::shared_ptr<Context> const& ctx, std::vector<std::string> const& addresses) const {
  GCtx()->CheckMinManifestVersion();
  IEmailKeyFinder::BatchResult const answers =
      key_finder_->GetEntityFromEmailBatch(ctx, requestTable(addresses));

  std::vector<EmailIdentityResponse> responses;
  responses.reserve(addresses.size());
  for (auto const& [address, answer] : answers) {
    EmailIdentityResponse response;
    // This is the normalised form, which may be spelled differently from what the host sent.
    response.email = address.ToString();
    // The error arrives as data and is turned back into an exception, which ends the whole batch
    // at the first failed answer.
    if (!answer.is_result())
      std::rethrow_exception(ipc_exim::ErrorDescToException(answer.get_error()));
    std::vector<EmailEntity> const& entities = answer.get_result();
    // An answer may hold several entities, such as a group with its members; the one at the
    // requested address decides the response.
    EmailEntity const found = find_entity_by_email(address, entities);
    EntityType const type = found.get_entity_type();
    Log(ctx, nullptr, kBatchFunc, __LINE__,
        "Email: " + response.email + " resolves to id: " + found.get_entity_id().id() +
            " type: " + to_string(type),
        LogLevel_Debug);

    response.is_e2ee = entity_is_e2ee(type);
    // With no default label, compilers can warn when a new entity type has no case here.
    switch (type) {
      // These have no status of their own: ten addresses with one external among them give an
      // error, not nine responses.
      case EntityType::UNKNOWN:
      case EntityType::EXTERNAL:
        throw InternalEntityDoesNotExist(found.get_email_address().ToString());
      case EntityType::E2E_USER:
      case EntityType::E2E_GROUP:
        // Users and groups share this branch, the one place where adn and fingerprints are filled
        // in; the statuses below leave them as constructed.
        response.status = EmailIdentityStatus::VALID_IDENTITY;
        response.adn = found.get_adn();
        response.sigchain_fingerprints = fingerprintsOf(ctx, *contact_storage_, type, entities);
        break;
      // Entities of these kinds are treated as a wrong answer from the lookup, not as an address
      // without identity.
      case EntityType::CSMS:
      case EntityType::SERVER_DH:
        throw ClientException(
            1, std::string(kBatchFunc) + ": unexpected entity type: " + to_string(type),
            EXT_CODE_NONE);
      case EntityType::PLAINTEXT_GROUP:
        response.status = EmailIdentityStatus::MAILING_LIST_NO_IDENTITY;
        break;
      case EntityType::VIRTUAL_USER:
        response.status = EmailIdentityStatus::VIRTUAL_USER_NO_IDENTITY;
        break;
      // Reported as a valid identity that has no keys, which is why no fingerprints go with it.
      case EntityType::PREPROVISION_USER:
        response.status = EmailIdentityStatus::VALID_IDENTITY_NO_KEYS;
        break;
    }
    responses.push_back(std::move(response));
  }
  return responses;
}

}  // namespace jexobase::jxmail
