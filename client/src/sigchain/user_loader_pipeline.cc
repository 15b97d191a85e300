// The user loader's request pipeline: from a request to the cached, or
// fetched and verified, user, alone or in batches.

#include <algorithm>
#include <chrono>
#include <exception>
#include <gsl/util>
#include <string>
#include <utility>
#include <vector>

#include "core/cannot_load_user_exception.h"
#include "core/client_exception.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/exception_to_error_desc.h"
#include "core/invalid_load_user_arg_exception.h"
#include "core/raradiver_error_code.h"
#include "core/time_format.h"
#include "core/trace_logger.h"
#include "instrumenters/chain_loader_instrumenter.h"
#include "runtime/global_context.h"
#include "runtime/manager.h"
#include "sigchain/on_approval_modal_task.h"
#include "sigchain/sigchain_inbox.h"
#include "sigchain/stored_tail_check.h"
#include "sigchain/user.h"
#include "sigchain/user_loader.h"
#include "sigchain/user_sigchain_state.h"
#include "util/duration_format.h"

namespace jexobase {
namespace {

// What the disk holds for `uid`, when it is that user's and has a chain: a
// record of another user or of an empty chain would answer as a user
// without devices.
std::shared_ptr<User> readStoredUser(const std::shared_ptr<Context>& ctx, GlobalContext* gctx,
                                     const SigchainStorage& storage, const UserID& uid) {
  raradiver::v1::UserID id;
  id.set_uid(uid);
  auto state = std::make_unique<user_sigchain::State>(id, uid == gctx->GetUID());
  // A missing record, a record of another user and a chain at seqno 0 all give null, which
  // getUserTask treats alike as a disk miss.
  if (!storage.FetchUser(ctx, uid, state.get())) return nullptr;
  if (state->GetState().user_id().uid() != uid || state->GetSeqno() == 0) return nullptr;
  return std::make_shared<User>(gctx, std::move(state));
}

}  // namespace

// Builds the task for one load on the cache entry that loads of the same uid share while it stays
// cached. An entry is cached even if the disk held nothing, so the next load finds it in memory,
// without a user.
std::unique_ptr<UserLoaderTask> UserLoader::getUserTask(const std::shared_ptr<Context>& ctx,
                                                        const LoadUserArg& arg) {
  const UserID uid = arg.GetUID();
  std::shared_ptr<UserCacheEntry> entry;
  {
    // Held across the disk read as well: two threads that miss on the same uid would otherwise
    // each create an entry and no longer wait for each other.
    const std::lock_guard<std::mutex> lock(mutex_);
    entry = cache_.get(uid);
    if (!entry) {
      const auto instrumenter = chainLoaderInstrumenter("getUserTask");
      if (instrumenter) instrumenter->UserCacheMiss();
      std::shared_ptr<User> stored = readStoredUser(ctx, GCtx(), storage_, uid);
      if (!stored && instrumenter) instrumenter->UserDiskCacheMiss();
      entry = std::make_shared<UserCacheEntry>(std::move(stored));
      cache_.set(uid, entry);
    }
    // Registered under the same lock as the lookup. The task's last callback takes the context out
    // again.
    addCtxToPendingLocked(ctx);
  }
  // Taking an entry can mean waiting for another load that holds it, so the task is built after
  // mutex_ is released; otherwise one slow load would stall lookups for other users. Both
  // callbacks bind `this`, so the loader must outlive the task.
  return std::make_unique<UserLoaderTask>(ctx, entry, arg,
                                          std::bind(&UserLoader::is_shutdown, this),
                                          std::bind(&UserLoader::removeCtxFromPending, this, ctx));
}

// Decides whether the cached user can answer and, if not, how much to fetch: the new links only,
// the new links plus the whole account chain, or everything from scratch. The returned context
// owns the task, and with it the user's entry, until the context is destroyed.
UserLoader::LoadUserContext UserLoader::preprocessLoadRequest(const std::shared_ptr<Context>& ctx,
                                                              const LoadUserArg& request) {
  const TraceLogger trace(ctx, "preprocessLoadRequest", this, "preprocessLoadRequest", __LINE__);
  LoadUserArg arg = request;
  if (!arg.HasUID()) throw InvalidLoadUserArgException("load arg must specify a uid");
  std::unique_ptr<UserLoaderTask> task = getUserTask(ctx, arg);
  // Getting the task may have taken a while, so a load canceled in the meantime stops here.
  ctx->ThrowOnCanceled();
  const bool own = arg.GetUID() == GCtx()->GetUID();
  // Changes the local copy only; the checks below then see the wider needs of the own user.
  if (own) arg.SetNeedAllChainsAndPreimages();

  const auto debug = [&](const std::string& line) {
    Log(ctx, nullptr, "preprocessLoadRequest", __LINE__, line, LogLevel_Debug);
  };
  bool full_reload = false;
  bool account_reload = false;
  bool use_cache = false;
  if (const std::shared_ptr<User>& user = task->GetUser()) {
    // `full` collects reasons to drop the cached user and start over. Clearing `fresh` only forces
    // a fetch, which continues from the links already held.
    bool full = false;
    bool fresh = true;
    if (own) {
      const uint64_t inbox_seqno = GCtx()->GetSigchainInbox()->GetMaxSeqnoSeen(ctx);
      // Any difference counts, not just a cache that is behind: with the inbox at 9, an entry at 7
      // and one at 12 both start over.
      if (inbox_seqno != user->GetSeqno()) {
        Log(ctx, nullptr, "preprocessLoadRequest", __LINE__,
            "sigchain inbox out of sync! inbox seqno:" + std::to_string(inbox_seqno) +
                "; entry seqno:" + std::to_string(user->GetSeqno()) + "; setting FromScratch",
            LogLevel_Error);
        full = true;
      }
    }
    const int64_t now = GetClock()->UTCnow();
    // StaleOK waives the age check alone. A missing key generation, signing device or matching
    // address below still forces a fetch.
    if (arg.StaleOK()) {
      debug("StaleOK=true, now: " + fmtTime(now) +
            ", cache: " + user->SigchainsCachedAtDebug(arg, now));
    } else if (user->AnySigchainStale(arg, now)) {
      debug("cached sigchains entry stale, network required. now: " + fmtTime(now) +
            ", freshness: " + fmtDuration(std::chrono::milliseconds(arg.Freshness())) +
            ", cache: " + user->SigchainsCachedAtDebug(arg, now));
      fresh = false;
    }
    // Generation 0 means that the caller needs no particular one.
    if (arg.NeedKeyGeneration() != 0 && !user->GetPUKPublicHalf(arg.NeedKeyGeneration())) {
      debug("requested PUK generation not available, network required. NeedKeyGeneration: " +
            std::to_string(arg.NeedKeyGeneration()));
      fresh = false;
    }
    const JBDeviceID signing_id = arg.NeedSigningID();
    // With kAllow a revoked device is found too, so asking for the signing id of a device revoked
    // since does not by itself cause a fetch.
    if (!signing_id.empty() &&
        !user->FindDeviceEntryByID(signing_id, user_sigchain::ShouldAllowRevoked::kAllow)) {
      debug("requested signing id not available, network required. NeedSigningID: " +
            signing_id.ToHexString());
      fresh = false;
    }
    // Only the fetch path checks the address of a request: a cached user
    // with another one may not answer it.
    if (arg.HasEmailToVerify() && user->Email() != arg.GetEmailToVerify().ToString()) {
      debug("cached user has another email address than the one to verify, network required");
      fresh = false;
    }
    if (user->Email().empty() && arg.NeedEmail()) {
      debug("full reload required because of NeedEmail");
      full = true;
    }

    const bool missing_adn = arg.NeedADN() && !user->KnownAdn();
    const bool missing_idp = arg.NeedIDP() && !user->KnownIdp();
    // The reasons are tried from the widest reload to the narrowest, since a full reload already
    // brings what an account reload would.
    if (!user->KnownAccountID() && arg.NeedAccount()) {
      debug("full reload required because of NeedAccount");
      full_reload = true;
    } else if (full) {
      full_reload = true;
    } else if (missing_adn || missing_idp) {
      // For a missing ADN or IDP it is enough to read the account chain again, while the user
      // chain continues from its seqno. That needs a known account id: with NeedADN set and the id
      // unknown, both flags end up true and the user is discarded.
      account_reload = true;
      if (missing_adn) debug("account reload required because of NeedADN");
      if (missing_idp) debug("account reload required because of NeedIDP");
      if (!user->KnownAccountID()) {
        debug("can't do account reload because account is not known, full reload required");
        full_reload = true;
      }
    }
    // Without a cached user this line is not reached and use_cache stays false.
    use_cache = fresh && !full_reload && !account_reload;
  }

  // `task` is moved from here, so the code below reaches the user through lctx.task.
  LoadUserContext lctx{arg, std::move(task), account_reload, use_cache};
  if (use_cache) return lctx;
  // Under NoNetwork a user who is merely stale fails like one who is missing, unless StaleOK is
  // set too.
  if (arg.NoNetwork()) {
    throw CannotLoadUserException(
        "load arg specifies no_network=true but there is no valid cached user");
  }
  if (const std::shared_ptr<User>& user = lctx.task->GetUser()) {
    if (full_reload) {
      debug("reload required, discarding user at seqno " + std::to_string(user->GetSeqno()));
      // Must come before the fetch, which takes its lows from the task's user: with none left it
      // asks for the chains from the start and checks the root of the answer.
      lctx.task->StartFromScratch();
    } else {
      debug("user is currently at seqno " + std::to_string(user->GetSeqno()));
    }
  } else {
    debug("user is currently null");
  }
  return lctx;
}

// One round of fetching, verifying and own-user follow-up. The follow-up reads the task's user, so
// it has to come after verification; it reports through lctx.puk_rotated, which the callers look
// at to decide on a second round.
void UserLoader::loadOnce(const std::shared_ptr<Context>& ctx, LoadUserContext& lctx) {
  OptionalRoot root;
  const raradiver::v1::GetSigchainResponse response = fetch(ctx, lctx, root);
  validateFetchedUser(ctx, lctx, response, root);
  postProcessUserLoad(ctx, lctx);
}

std::shared_ptr<const User> UserLoader::LoadUser(const std::shared_ptr<Context>& ctx,
                                                 const LoadUserArg& arg) {
  const TraceLogger trace(ctx, "LoadUser", this, "LoadUser", __LINE__);
  const auto start = registerOutstandingRequest();
  // Also runs when the load throws, so a failed request does not stay registered as outstanding.
  const auto complete = gsl::finally([&] {
    completeOutstandingRequest(start, {{arg.GetUID(), arg}});
  });
  LoadUserContext lctx = preprocessLoadRequest(ctx, arg);
  if (!lctx.use_cache) {
    loadOnce(ctx, lctx);
    // A rotation happens after the fetch, so the user just loaded is already behind. This reloads
    // once and does not loop: a rotation during the second round starts no third one.
    if (lctx.puk_rotated) {
      Log(ctx, nullptr, "LoadUser", __LINE__, "rotated PUK during initial loading, re-loading...",
          LogLevel_Debug);
      loadOnce(ctx, lctx);
    }
  }
  return lctx.task->GetUser();
}

// Duties that follow a verified load of the own user; other users and kSkip leave at once. A
// revoked device ends them with a logout. Otherwise notifications are flushed, and then either
// unread changes are shown or the PUK is rotated, not both.
void UserLoader::postProcessUserLoad(const std::shared_ptr<Context>& ctx, LoadUserContext& lctx) {
  const std::shared_ptr<User> user = lctx.task->GetUser();
  if (!user || !user->Self() || own_user_duties_ == OwnUserDuties::kSkip) return;
  const TraceLogger trace(ctx, "postProcessUserLoad", this, "postProcessUserLoad", __LINE__);
  lctx.puk_rotated = false;
  // The lookup has to allow revoked devices, or this device would not be found once revoked and
  // the logout would be skipped. A device that is not in the chain at all gives an empty result
  // and carries on.
  const auto device =
      user->FindDeviceEntryByID(GCtx()->GetJBDeviceID(), user_sigchain::ShouldAllowRevoked::kAllow);
  if (device && !device->active()) {
    GCtx()->OnLogoutAndDeprovision(ctx);
    return;
  }
  SigchainInbox* inbox = GCtx()->GetSigchainInbox();
  inbox->FlushNotifications(ctx, *user);
  // Unread identity changes go first: the modal task is pushed and this load leaves the PUK as it
  // is, with puk_rotated false.
  if (inbox->HasUnreads(ctx)) {
    Log(ctx, nullptr, "postProcessUserLoad", __LINE__,
        "Has sigchain inbox unreads, emplacing OnApprovalModalTask", LogLevel_Debug);
    GetManager()->PushTask(
        ctx, std::make_unique<OnApprovalModalTask>(inbox->ToIdentityChanges(ctx, *user)));
    return;
  }
  // The load has succeeded by now, so a failed rotation is logged and does not fail it.
  // puk_rotated stays false, because the assignment did not take place.
  try {
    lctx.puk_rotated = user->RotatePUKIfNeeded(ctx);
  } catch (const std::exception& e) {
    Log(ctx, nullptr, "postProcessUserLoad", __LINE__,
        std::string("unable to rotate PUK during user load: ") + e.what(), LogLevel_Debug);
  }
}

// Loads many users and gives each requested key either a user or an error description. Trouble
// with one user stays in that user's result, but a batch request that fails as a whole leaves this
// call as an exception.
UserLoader::BatchResults UserLoader::LoadUserBatch(
    const std::shared_ptr<Context>& ctx, const std::unordered_map<UserID, LoadUserArg>& requests) {
  const auto start = registerOutstandingRequest();
  const auto complete = gsl::finally([&] { completeOutstandingRequest(start, requests); });
  BatchResults results;
  results.reserve(requests.size());
  std::unordered_map<UserID, LoadUserContext> batch;
  OptionalRoot root;

  // The own user first, then ascending user ids: every batch takes entries
  // in one order, and the own user's entry, which verifying another user may
  // need, is never held by a batch of others.
  const UserID own = GCtx()->GetUID();
  std::vector<UserID> order;
  order.reserve(requests.size());
  for (const auto& request : requests) order.push_back(request.first);
  // With own user c and keys a, b, c and d, the order is c, a, b, d.
  std::sort(order.begin(), order.end(), [&](const UserID& a, const UserID& b) {
    return (a == own) != (b == own) ? a == own : a < b;
  });

  for (size_t i = 0; i < order.size(); ++i) {
    const UserID& uid = order[i];
    try {
      const LoadUserArg& request = requests.at(uid);
      // Two keys naming one user would take its entry twice: the second
      // would wait for the first, held by this very call.
      if (request.HasUID() && request.GetUID() != uid) {
        throw InvalidLoadUserArgException("batch key " + uid +
                                          " names another uid: " + request.GetUID());
      }
      LoadUserContext lctx = preprocessLoadRequest(ctx, request);
      if (lctx.use_cache) {
        results.emplace(uid, std::shared_ptr<const User>(lctx.task->GetUser()));
      } else {
        batch.emplace(uid, std::move(lctx));
      }
    } catch (...) {
      // Covers failures before sending, such as NoNetwork without a valid cached user; the
      // remaining users still load.
      results.emplace(uid, ExceptionToErrorDesc("LoadUserBatch", std::current_exception()));
    }
    const bool last = i + 1 == order.size();
    // Sends when the batch is full, at the last request and right after the own user, who
    // therefore travels alone. With a maximum of 2 and own, a, b, c all uncached, the batches are
    // {own}, {a, b} and {c}.
    if (batch.size() < max_batch_size_ && !last && uid != own) continue;
    if (batch.empty()) {
      if (last) {
        Log(ctx, nullptr, "LoadUserBatch", __LINE__,
            "short circuiting, request fulfilled from cache", LogLevel_Debug);
      }
      continue;
    }
    sendBatch(ctx, requests, batch, root, results);
    // Destroys the contexts and their tasks, so the next batch does not take entries while those
    // of this one are still held.
    batch.clear();
  }
  return results;
}

// Sends one batch and files a result for each answered user. emplace keeps an existing result, so
// the first one for a uid stands.
void UserLoader::sendBatch(const std::shared_ptr<Context>& ctx,
                           const std::unordered_map<UserID, LoadUserArg>& requests,
                           std::unordered_map<UserID, LoadUserContext>& batch, OptionalRoot& root,
                           BatchResults& results) {
  const raradiver::v1::GetSigchainBatchResponse answer = fetchBatch(ctx, batch, root);
  for (const auto& [key, result] : answer.results()) {
    const UserID uid(key);
    const auto in_batch = batch.find(uid);
    if (in_batch == batch.end() && requests.count(uid) != 0) {
      // Another batch of this call (or the cache) answers that user.
      Log(ctx, nullptr, "sendBatch", __LINE__,
          "ignoring key server answer for a user outside the batch: " + key, LogLevel_Warning);
      continue;
    }
    try {
      if (result.has_error()) {
        if (result.error().code() == RARADIVER_ERROR_CODE_USER_HAS_NO_SIGCHAIN) {
          // If this throws, the handler below files the refusal instead of the server's error.
          refuse_no_chain_over_stored_tail(ctx, storage_, uid);
        }
        results.emplace(uid,
                        APICodeToErrorDesc(static_cast<RaradiverErrorCode>(result.error().code()),
                                           "Request for user: " + key +
                                               " failed with error: " + result.error().message()));
        continue;
      }
      // Reached only for a uid that is not in `requests` at all. The handler below turns the throw
      // into an error result under that uid, and the loop goes on.
      if (in_batch == batch.end()) {
        throw ClientException(1, "LoadUserBatch: key server answered for a user not requested",
                              kUserLoaderRefusal);
      }
      handleBatchResult(ctx, requests.at(uid), in_batch->second, result.response(), root);
      // Read only now, because handleBatchResult may have loaded the user a second time.
      results.emplace(uid, std::shared_ptr<const User>(in_batch->second.task->GetUser()));
    } catch (...) {
      results.emplace(uid, ExceptionToErrorDesc("LoadUserBatch", std::current_exception()));
    }
  }
  // Users the server left out of its answer get an error here, so no member of the batch ends
  // without a result.
  for (const auto& entry : batch) {
    if (results.count(entry.first) != 0) continue;
    results.emplace(
        entry.first,
        ExceptionToErrorDesc("LoadUserBatch",
                             std::make_exception_ptr(CannotLoadUserException(
                                 "key server answer has no result for user: " + entry.first))));
  }
}

// Copies a batch entry into the single response type so that both kinds of load share the same
// checks. A chain that is not copied here would be absent from verification.
void UserLoader::handleBatchResult(const std::shared_ptr<Context>& ctx, const LoadUserArg& request,
                                   LoadUserContext& lctx,
                                   const raradiver::v1::SigchainBatchResponse& answer,
                                   OptionalRoot& root) {
  raradiver::v1::GetSigchainResponse response;
  *response.mutable_user_chain() = answer.user_chain();
  *response.mutable_email_chain() = answer.email_chain();
  *response.mutable_account_chain() = answer.account_chain();
  *response.mutable_adn_chain() = answer.adn_chain();
  *response.mutable_membership_chain() = answer.membership_chain();
  *response.mutable_puk_seeds() = answer.puk_seeds();
  // Calling the mutable accessor without this test would leave an empty attestation that counts as
  // present.
  if (answer.has_signed_attestation()) {
    *response.mutable_signed_attestation() = answer.signed_attestation();
  }
  // Has to run before validateFetchedUser: once the task's user is past seqno 0, the root check is
  // skipped.
  validateGetSigchainResponse(request, lctx.task->GetUser(), response);
  validateFetchedUser(ctx, lctx, response, root);
  postProcessUserLoad(ctx, lctx);
  if (lctx.puk_rotated) {
    Log(ctx, nullptr, "LoadUserBatch", __LINE__,
        "rotated PUK during batch load, re-loading self user", LogLevel_Debug);
    // This second round goes out as a single request, outside the batch.
    loadOnce(ctx, lctx);
  }
}

}  // namespace jexobase
