#include "email/sigchain_email_key_finder.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "contacts/i_contact_storage.h"
#include "core/client_exception.h"
#include "core/clock.h"
#include "core/enum_names.h"
#include "core/exception_to_error_desc.h"
#include "core/internal_entity_does_not_exist.h"
#include "core/internal_error.h"
#include "core/raradiver_error_code.h"
#include "core/trace_logger.h"
#include "email/email_chain_release.h"
#include "ipc/error_desc_to_exception.h"
#include "ipc/rpc_error_export.h"
#include "keymaterial/email/email_names.h"
#include "raradiver/i_raradiver_client.h"
#include "raradiver/wiped_request.h"
#include "runtime/global_context.h"
#include "sigchain/i_user_loader.h"
#include "sigchain/sigchain_inbox.h"
#include "sigchain/user.h"
#include "zududur/cpp/key_access_error.h"
#include "zududur/cpp/secret_key_seed.h"

namespace jexobase::jxmail {

namespace {

// An answer older than this is fetched again.
constexpr int64_t kInfoCacheLifetimeNs = 300LL * 1000000000LL;
constexpr int kApprovalFlowPending = 50005;

// The map's entry for the key; a missing one throws as std::unordered_map::at
// does, with one text on every standard library.
template <typename Map, typename Key>
const typename Map::mapped_type& at(const Map& map, const Key& key) {
  const auto it = map.find(key);
  if (it == map.end()) throw std::out_of_range("unordered_map::at: key not found");
  return it->second;
}

// The error as the typed exception a caller across the process boundary
// would see.
[[noreturn]] void throwTyped(const ErrorDesc& error) {
  std::rethrow_exception(ipc_exim::ErrorDescToException(error));
}

// A stored outcome: record keeps the first one, set replaces it.
template <typename Map, typename Value>
void record(Map& map, const NormalizedJxmailAddress& address, Value&& value) {
  map.emplace(address, std::forward<Value>(value));
}

template <typename Map, typename Value>
void set(Map& map, const NormalizedJxmailAddress& address, Value&& value) {
  map.insert_or_assign(address, std::forward<Value>(value));
}

ErrorDesc clientError(const std::string& message) {
  return ClientException(1, message, EXT_CODE_NONE).ToErrorDesc();
}

bool isUserType(EntityType type) {
  return type == EntityType::E2E_USER || type == EntityType::VIRTUAL_USER;
}

ErrorDesc unexpectedUserType(EntityType type) {
  return clientError("load_user_and_delegates_helper: programming error, unexpected entity type " +
                     to_string(type));
}

// Whether the key server reported that the user has no signature chain. Only
// the error kinds that carry a key-server code across the process boundary
// count; another kind with code 35 is an ordinary failure.
bool hasNoSigchain(const ErrorDesc& error) {
  return ipc_exim::ErrorDescToRPCError(error).api_code() ==
         RARADIVER_ERROR_CODE_USER_HAS_NO_SIGCHAIN;
}

// Runs the body of one request; its failure becomes the request's outcome
// and the next request follows.
template <typename Outcomes, typename Body>
void guarded(Outcomes& outcomes, const NormalizedJxmailAddress& address, const std::string& op,
             Body&& body) {
  try {
    body();
  } catch (const InternalError& e) {
    record(outcomes, address, e.ToErrorDesc());
  } catch (...) {
    record(outcomes, address, ExceptionToErrorDesc(op, std::current_exception()));
  }
}

}  // namespace

SigchainEmailKeyFinder::SigchainEmailKeyFinder(GlobalContext* gctx,
                                               contacts::IContactStorage& verified_addresses)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "SigchainEmailKeyFinder"),
      verified_addresses_(verified_addresses) {}

SigchainEmailKeyFinder::InfoMap SigchainEmailKeyFinder::email_to_info_batch(
    const std::shared_ptr<Context>& ctx, const std::vector<NormalizedJxmailAddress>& addresses) {
  InfoMap out;
  std::vector<NormalizedJxmailAddress> to_fetch;
  {
    const std::lock_guard lock(mutex_);
    const int64_t now = GetClock()->MonotonicTime();
    for (const NormalizedJxmailAddress& address : addresses) {
      const auto cached = info_cache_.find(address);
      // Signed: an entry stamped in the future counts as fresh.
      if (cached != info_cache_.end() && now - cached->second.fetched_at <= kInfoCacheLifetimeNs) {
        record(out, address, cached->second.info);
      } else {
        to_fetch.push_back(address);
      }
    }
  }
  if (to_fetch.empty()) return out;

  // Fetched without the lock: the key server's answer comes through the
  // host. Two lookups of one address may both fetch it; the later answer
  // stays cached.

  const std::shared_ptr<IRaradiverClient> client = GetJBClient();
  WipedRequest<raradiver::v1::GetEntityInfoViaEmailBatchRequest> request;
  for (const NormalizedJxmailAddress& address : to_fetch) {
    request.message.add_emails(address.ToString());
  }
  PutAccessToken(request.message.mutable_auth_token(), client->GetAccessToken());
  const raradiver::v1::GetEntityInfoViaEmailBatchResponse response =
      client->GetEntityInfoViaEmailBatch(ctx, request.message);

  const std::lock_guard lock(mutex_);
  const int64_t fetched_at = GetClock()->MonotonicTime();
  for (const auto& [key, result] : response.results()) {
    const NormalizedJxmailAddress address(key);
    if (result.has_error()) {
      record(out, address,
             APICodeToErrorDesc(static_cast<RaradiverErrorCode>(result.error().code()),
                                result.error().message()));
    } else if (result.has_response()) {
      record(out, address, result.response());
      info_cache_.insert_or_assign(address, emailInfoCacheItem{result.response(), fetched_at});
    } else {
      record(out, address, ErrorDesc(1, "empty info response for entry"));
    }
  }
  return out;
}

SigchainEmailKeyFinder::UserInfo SigchainEmailKeyFinder::email_to_info(
    const std::shared_ptr<Context>& ctx, const NormalizedJxmailAddress& address) {
  const InfoMap infos = email_to_info_batch(ctx, {address});
  const ErrorOrResult<UserInfo, ErrorDesc>& info = at(infos, address);
  if (!info.is_result()) throwTyped(info.get_error());
  return info.get_result();
}

LoadUserArg SigchainEmailKeyFinder::to_load_user_arg(const UserID& uid,
                                                     const NormalizedJxmailAddress& address,
                                                     const KeyFindOptions& options) const {
  LoadUserArg arg(uid, address, options);
  // Without the recipient's token, the key server reveals another user's
  // chains to whoever can show it mail from that address.
  if (arg.GetUID() != GCtx()->GetUID() && !arg.HasSigchainToken()) {
    arg.SetSenderEmailSigchainToken(address.ToString());
  }
  return arg;
}

void SigchainEmailKeyFinder::refuseNoHolderOverItsChain(const std::shared_ptr<Context>& ctx,
                                                        const NormalizedJxmailAddress& address,
                                                        const KeyFindOptions& options) {
  // A fingerprint the user verified behind the address makes the answer a
  // change of it, which the e-mail object reports and holds the mail for
  // until she acknowledges it: hers to weigh, not the chain's.
  if (verified_addresses_.GetVerifiedEmailRecord(ctx, address.ToString())) return;
  refuse_no_holder_over_verified_email_chain(
      ctx, GCtx(), *this, address, to_load_user_arg(UserID(), address, options).GetSigchainToken());
}

SigchainEmailKeyFinder::UserOutcomes SigchainEmailKeyFinder::load_user_and_delegates_helper(
    const std::shared_ptr<Context>& ctx, const UserRequests& requests) {
  UserOutcomes outcomes;
  std::unordered_map<UserID, LoadUserArg> load_args;

  for (const auto& entry : requests) {
    // Named apart: a structured binding cannot be captured by the guard.
    const NormalizedJxmailAddress& address = entry.first;
    const auto& request = entry.second;
    guarded(outcomes, address, "error adding user to load args", [&] {
      const NormalizedJxmailAddress entity_address(request.info.email());
      const EntityType type = parse_entity_type(request.info.entity_type());
      const UserID uid(request.info.uid().uid());
      if (!isUserType(type)) {
        record(outcomes, address, unexpectedUserType(type));
      } else if (type == EntityType::E2E_USER && uid.empty()) {
        refuseNoHolderOverItsChain(ctx, entity_address, request.options);
        record(outcomes, address,
               UserEntities{
                   std::nullopt,
                   {EmailEntity::PreprovisionEntity(entity_address, SecretKeySeedBase::KeyGen())}});
      } else if (request.info.delegates_size() != 0) {
        record(outcomes, address,
               clientError("load_user_and_delegates_helper: email delegates are disabled"));
      } else if (type == EntityType::VIRTUAL_USER) {
        refuseNoHolderOverItsChain(ctx, entity_address, request.options);
        record(outcomes, address,
               UserEntities{std::nullopt, {EmailEntity::VirtualEntity(entity_address)}});
      } else {
        load_args.emplace(uid, to_load_user_arg(uid, entity_address, request.options));
      }
    });
  }

  const auto loaded = GetUserLoader()->LoadUserBatch(ctx, load_args);

  for (const auto& entry : requests) {
    // Named apart: a structured binding cannot be captured by the guard.
    const NormalizedJxmailAddress& address = entry.first;
    const auto& request = entry.second;
    guarded(outcomes, address, "error getting entity from user", [&] {
      const NormalizedJxmailAddress entity_address(request.info.email());
      const EntityType type = parse_entity_type(request.info.entity_type());
      const UserID uid(request.info.uid().uid());
      if (!isUserType(type)) record(outcomes, address, unexpectedUserType(type));
      if (load_args.count(uid) == 0) {
        Log(ctx, nullptr, "load_user_and_delegates_helper", __LINE__, "skipping user: " + uid,
            LogLevel_Debug);
        return;
      }
      const ErrorOrResult<std::shared_ptr<const User>, ErrorDesc>& user = at(loaded, uid);
      // Recorded, not replaced: an address refused above keeps its refusal
      // even when another address of the same user was loaded.
      if (!user.is_result()) {
        if (hasNoSigchain(user.get_error())) {
          refuseNoHolderOverItsChain(ctx, entity_address, request.options);
          record(outcomes, address,
                 UserEntities{std::nullopt,
                              {EmailEntity::PreprovisionEntity(entity_address,
                                                               SecretKeySeedBase::KeyGen())}});
        } else {
          record(outcomes, address, user.get_error());
        }
        return;
      }
      if (!request.with_secrets) {
        record(outcomes, address,
               UserEntities{std::nullopt, {user.get_result()->ToEmailEntity(ctx)}});
        return;
      }
      if (uid != GCtx()->GetUID()) {
        record(outcomes, address,
               clientError(
                   "load_user_and_delegates_helper: programming error, uid mismatch for loading "
                   "self"));
        return;
      }
      SigchainInbox* inbox = GCtx()->GetSigchainInbox();
      if (inbox->HasUnreads(ctx)) {
        Log(ctx, nullptr, "load_user_and_delegates_helper", __LINE__, inbox->ToDebugString(ctx),
            LogLevel_Debug);
        record(outcomes, address,
               KeyAccessError(kApprovalFlowPending, "unable to fetch " + entity_address.ToString() +
                                                        ", approval flow must be completed.")
                   .ToErrorDesc());
        return;
      }
      EmailEntityWithSecrets self = user.get_result()->ToEmailEntityWithSecrets(ctx);
      self.get_latest_seed().throw_if_invalid();
      record(outcomes, address, UserEntities{std::move(self), {}});
    });
  }
  return outcomes;
}

SigchainEmailKeyFinder::UserEntities SigchainEmailKeyFinder::load_user_and_delegates(
    const std::shared_ptr<Context>& ctx, const UserInfo& info, const KeyFindOptions& options,
    bool with_secrets) {
  const NormalizedJxmailAddress address(info.email());
  const UserOutcomes outcomes = load_user_and_delegates_helper(
      ctx, {{address, entityInfoAndOpts{info, options, with_secrets}}});
  const ErrorOrResult<UserEntities, ErrorDesc>& outcome = at(outcomes, address);
  if (!outcome.is_result()) throwTyped(outcome.get_error());
  return outcome.get_result();
}

IEmailKeyFinder::BatchResult SigchainEmailKeyFinder::GetEntityFromEmailBatch(
    const std::shared_ptr<Context>& ctx, const BatchRequest& addresses) {
  const TraceLogger trace(ctx,
                          "Getting Entities for " + std::to_string(addresses.size()) + " addresses",
                          this, "GetEntityFromEmailBatch", __LINE__);
  std::vector<NormalizedJxmailAddress> asked;
  asked.reserve(addresses.size());
  for (const auto& entry : addresses) asked.push_back(entry.first);

  BatchResult out;
  UserRequests user_requests;
  for (const auto& [key, info] : email_to_info_batch(ctx, asked)) {
    if (!info.is_result()) {
      record(out, key, info.get_error());
      continue;
    }
    const UserInfo& answer = info.get_result();
    const EntityType type = parse_entity_type(answer.entity_type());
    const NormalizedJxmailAddress address(answer.email());
    switch (type) {
      case EntityType::UNKNOWN:
      case EntityType::EXTERNAL:
        set(out, address, InternalEntityDoesNotExist(address.ToString()).ToErrorDesc());
        break;
      case EntityType::E2E_GROUP:
      case EntityType::CSMS:
      case EntityType::SERVER_DH:
      case EntityType::PREPROVISION_USER:
        set(out, address,
            clientError("GetEntityFromEmailBatch: unexpected entity type " + to_string(type) +
                        " returned in user info"));
        break;
      case EntityType::PLAINTEXT_GROUP:
        set(out, address,
            EntityList{EmailEntity::PlaintextGroupEntity(address, SecretKeySeedBase::KeyGen())});
        break;
      case EntityType::E2E_USER:
      case EntityType::VIRTUAL_USER:
        // An answer about an address nobody asked for fails the whole batch.
        user_requests.emplace(address, entityInfoAndOpts{answer, at(addresses, address), false});
        break;
    }
  }

  if (!user_requests.empty()) {
    for (const auto& [address, outcome] : load_user_and_delegates_helper(ctx, user_requests)) {
      if (outcome.is_result()) {
        set(out, address, outcome.get_result().second);
      } else {
        set(out, address, outcome.get_error());
      }
    }
  }
  return out;
}

IEmailKeyFinder::EntityList SigchainEmailKeyFinder::GetEntityFromEmail(
    const std::shared_ptr<Context>& ctx, const NormalizedJxmailAddress& address,
    const KeyFindOptions& options) {
  const TraceLogger trace(ctx, address.ToString(), this, "GetEntityFromEmail", __LINE__);
  const BatchResult result = GetEntityFromEmailBatch(ctx, {{address, options}});
  const auto found = result.find(address);
  if (found == result.end()) {
    throw ClientException(1,
                          "GetEntityFromEmail: could not find address: " + address.ToString() +
                              " in GetEntityFromEmailBatch result",
                          EXT_CODE_NONE);
  }
  if (!found->second.is_result()) throwTyped(found->second.get_error());
  return found->second.get_result();
}

IEmailKeyFinder::EntityWithSecretsAndDelegates
SigchainEmailKeyFinder::GetEntityWithSecretsFromEmail(const std::shared_ptr<Context>& ctx,
                                                      const NormalizedJxmailAddress& address,
                                                      const KeyFindOptions& options) {
  const TraceLogger trace(ctx, address.ToString(), this, "GetEntityWithSecretsFromEmail", __LINE__);
  const UserInfo info = email_to_info(ctx, address);
  const EntityType type = parse_entity_type(info.entity_type());
  if (type != EntityType::E2E_USER) {
    throw ClientException(1,
                          "GetEntityWithSecretsFromEmail: unhandled entity type " +
                              to_string(type) + " returned in user info for " + address.ToString(),
                          EXT_CODE_NONE);
  }
  UserEntities entities = load_user_and_delegates(ctx, info, options, true);
  // Preprovisioned, by an empty uid or by a user without a chain.
  if (!entities.first) throw InternalEntityDoesNotExist(address.ToString());
  return {std::move(*entities.first), std::move(entities.second)};
}

}  // namespace jexobase::jxmail
