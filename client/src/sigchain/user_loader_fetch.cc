/*
 * Builds the key server requests for users' sigchains, sends them and makes the first checks on
 * what comes back, for one user or for a batch. Both paths test the argument against the cached
 * user, then build the same single request, whose low seqnos come from that user, so that links
 * already held need not be asked for again. The batch path repacks those single requests into one
 * message. A single answer has its root compared with the requested uid before it is returned,
 * while a batch answer is returned as received and is checked entry by entry by its caller.
 */
#include <string>

#include "core/chain_type.h"
#include "core/client_exception.h"
#include "core/invalid_load_user_arg_exception.h"
#include "core/proto_parse.h"
#include "core/raradiver_error_code.h"
#include "core/sigchain_server_error.h"
#include "core/trace_logger.h"
#include "raradiver/i_raradiver_client.h"
#include "raradiver/v1/user_links.pb.h"
#include "runtime/global_context.h"
#include "sigchain/sigchain_token.h"
#include "sigchain/stored_tail_check.h"
#include "sigchain/user.h"
#include "sigchain/user_loader.h"

namespace jexobase {
namespace {

using raradiver::v1::SigchainToken;

// Asks for `type`, from `low` on when the caller holds the chain `iden`,
// else (empty `iden`) from its start.
void addChainArg(raradiver::v1::GetSigchainRequest& request, ChainType type,
                 const std::string& iden = "", uint64_t low = 0) {
  raradiver::v1::SigchainRequestArg* arg = request.add_chain_args();
  arg->mutable_chain_type()->set_enum_value(static_cast<int64_t>(type));
  // A nonzero `low` passed with an empty `iden` is dropped here, so a chain whose identifier is
  // unknown is asked for whole.
  if (iden.empty()) return;
  arg->set_chain_iden(iden);
  arg->mutable_low()->set_seqno(low);
}

// Counts a chain that was never loaded as seqno 0, so callers can pass the pointer without testing
// it.
uint64_t seqnoOf(const sigchain_utils::IChainState* state) {
  return state == nullptr ? 0 : state->GetSeqno();
}

// Writes a single request as its entry of a batch. The token is moved, not
// copied: the batch's copy is the one left to wipe.
void putBatchArg(raradiver::v1::GetSigchainRequest& single, raradiver::v1::UserRequestArg* out) {
  *out->mutable_id_visibility() = single.id_visibility();
  out->mutable_sigchain_token()->Swap(single.mutable_sigchain_token());
  *out->mutable_meeting_user_id() = single.meeting_user_id();
  // The batch has its own argument type, so fields are carried over one by one: a field that is
  // not named in this loop does not reach the server in a batch.
  for (const auto& arg : single.chain_args()) {
    raradiver::v1::SigchainBatchRequestArg* batch_arg = out->add_chain_args();
    *batch_arg->mutable_chain_type() = arg.chain_type();
    batch_arg->set_chain_iden(arg.chain_iden());
    *batch_arg->mutable_low() = arg.low();
  }
}

}  // namespace

UserLoader::OptionalRoot UserLoader::getJTTRoot(const std::shared_ptr<Context>& /*ctx*/) const {
  return std::nullopt;
}

// Runs before a request is built. A cached user must be the one asked for because its seqnos
// become the lows of the request; a null `user` has nothing to compare and passes.
void UserLoader::verifyFetchArgs(const LoadUserArg& arg,
                                 const std::shared_ptr<const User>& user) const {
  if (arg.HasEmailToVerify() && !arg.HasUID()) {
    throw InvalidLoadUserArgException("email included but no matching uid provided");
  }
  if (user && user->GetUserID() != arg.GetUID()) {
    throw InvalidLoadUserArgException("programmer error: user does not match arg. (user) " +
                                      user->GetUserID() + " != (arg) " + arg.GetUID());
  }
}

// Picks the token first, then the chains. The user chain is asked for in every request, the
// account and membership chains with NeedAccountImplied, and the email chain by its own flag.
WipedRequest<raradiver::v1::GetSigchainRequest> UserLoader::makeGetSigchainRequest(
    const LoadUserArg& arg, const std::shared_ptr<const User>& user, bool account_reload,
    const OptionalRoot& /*root*/) const {
  WipedRequest<raradiver::v1::GetSigchainRequest> wiped;
  raradiver::v1::GetSigchainRequest& request = wiped.message;
  // The own user reads its chains under its own access token unless the
  // caller insists on its token.
  if (arg.GetUID() == GCtx()->GetUID() && !arg.ForceSigchainTokenUse()) {
    PutAccessToken(request.mutable_sigchain_token(), GetJBClient()->GetAccessToken());
  } else if (arg.HasSigchainToken()) {
    *request.mutable_sigchain_token() = arg.GetSigchainToken();
    // Visibility and meeting user id go along with a meeting token only; other token types are
    // sent by themselves.
    if (request.sigchain_token().type() == SigchainToken::MEETING_TOKEN) {
      *request.mutable_id_visibility() = arg.GetIdentityVisibility();
      const MeetingUserID meeting_uid = arg.GetMeetingUserID();
      if (meeting_uid.empty()) {
        throw InvalidLoadUserArgException("token type is MEETING_TOKEN but MeetingUserID is empty");
      }
      request.mutable_meeting_user_id()->set_id(meeting_uid.toString());
    }
  } else {
    *request.mutable_sigchain_token() =
        sigchain_utils::make_sigchain_token(SigchainToken::DEVICE_AUTH_TOKEN, "");
  }

  // The user chain's identifier and low are written even from scratch.
  raradiver::v1::SigchainRequestArg* user_arg = request.add_chain_args();
  user_arg->mutable_chain_type()->set_enum_value(static_cast<int64_t>(ChainType::USER));
  user_arg->set_chain_iden(arg.GetUID());
  // A user cached at seqno 12 gives a low of 12. Without a user the low is 0, and
  // validateGetSigchainResponse then takes the first link of the answer for the root.
  user_arg->mutable_low()->set_seqno(user ? user->GetSeqno() : 0);

  if (arg.NeedAccountImplied()) {
    // An account reload asks for the whole account chain.
    const sigchain_utils::IChainState* account =
        user && !account_reload ? user->AccountChain() : nullptr;
    addChainArg(request, ChainType::ACCOUNT, account ? account->GetChainIden() : "",
                seqnoOf(account));
    // NeedADN has an effect only inside this branch. An account reload does not reset this chain's
    // low, but an empty Adn() already asks from the start.
    if (arg.NeedADN()) {
      addChainArg(request, ChainType::ADN, user ? user->Adn() : "",
                  seqnoOf(user ? user->ADNChain() : nullptr));
    }
    // Sent with neither identifier nor low, so no cached seqno shortens this chain.
    addChainArg(request, ChainType::MEMBERSHIP);
  }
  if (arg.NeedEmail()) {
    addChainArg(request, ChainType::EMAIL, user ? user->Email() : "",
                seqnoOf(user ? user->EmailChain() : nullptr));
  }
  return wiped;
}

// Compares the uid in the first user link with the requested one. It lets pass an argument without
// uid, an empty user chain and a user past seqno 0. `user` must therefore be the one the request
// was built from, not one already advanced by the answer.
void UserLoader::validateGetSigchainResponse(
    const LoadUserArg& arg, const std::shared_ptr<const User>& user,
    const raradiver::v1::GetSigchainResponse& response) const {
  // Only an answer that starts at the root says whose chain it is.
  if (!arg.HasUID() || response.user_chain_size() == 0 || (user && user->GetSeqno() != 0)) return;
  const auto root =
      protoParseFromString<raradiver::v1::InnerLinkUserRoot>(response.user_chain(0).inner());
  if (root.uid().uid() != arg.GetUID()) {
    throw ClientException(1,
                          "validateGetSigchainResponse: fetched user does not match arg: (user) " +
                              root.uid().uid() + " != (arg) " + arg.GetUID(),
                          kUserLoaderRefusal);
  }
}

// The argument is checked before the network is used, and the root of the answer before it is
// returned. `root` keeps the value it came with.
raradiver::v1::GetSigchainResponse UserLoader::fetch(const std::shared_ptr<Context>& ctx,
                                                     const LoadUserArg& arg,
                                                     const std::shared_ptr<const User>& user,
                                                     bool account_reload,
                                                     OptionalRoot& root) const {
  const TraceLogger trace(ctx, "uid: " + arg.GetUID(), this, "fetch", __LINE__);
  verifyFetchArgs(arg, user);
  const auto request = makeGetSigchainRequest(arg, user, account_reload, root);
  raradiver::v1::GetSigchainResponse response;
  try {
    response = GetJBClient()->GetSigchain(ctx, request.message);
  } catch (const SigchainServerError& e) {
    // The server says that the user has no chain at all. An exception from the check against the
    // stored tail replaces the server's error; otherwise the rethrow below keeps its type and API
    // code.
    if (e.get_api_code() == RARADIVER_ERROR_CODE_USER_HAS_NO_SIGCHAIN) {
      refuse_no_chain_over_stored_tail(ctx, storage_, arg.GetUID());
    }
    throw;
  }
  validateGetSigchainResponse(arg, user, response);
  return response;
}

// Reads the user from the task at the time of the call, so a second load of the same context
// builds its lows from the user as it is then.
raradiver::v1::GetSigchainResponse UserLoader::fetch(const std::shared_ptr<Context>& ctx,
                                                     const LoadUserContext& lctx,
                                                     OptionalRoot& root) const {
  return fetch(ctx, lctx.arg, lctx.task->GetUser(), lctx.account_reload, root);
}

raradiver::v1::GetSigchainBatchResponse UserLoader::fetchBatch(
    const std::shared_ptr<Context>& ctx,
    const std::unordered_map<UserID, LoadUserContext>& contexts, OptionalRoot& /*root*/) const {
  const TraceLogger trace(ctx, "batch_size: " + std::to_string(contexts.size()), this, "fetchBatch",
                          __LINE__);
  // Exactly max_batch_size_ users still pass; LoadUserBatch sends as soon as a batch reaches that
  // size.
  if (contexts.size() > max_batch_size_) {
    throw ClientException(1, "fetchBatch: sigchain batch request has too many users",
                          kUserLoaderRefusal);
  }
  WipedRequest<raradiver::v1::GetSigchainBatchRequest> batch;
  // One bad context throws before the batch is sent, so none of its users is asked for.
  for (const auto& [uid, lctx] : contexts) {
    const std::shared_ptr<const User> user = lctx.task->GetUser();
    verifyFetchArgs(lctx.arg, user);
    auto single = makeGetSigchainRequest(lctx.arg, user, lctx.account_reload, std::nullopt);
    // Keyed by the argument's uid, not the map's key. Two contexts with one uid would add their
    // chains to the same entry; LoadUserBatch prevents this by refusing keys that differ from
    // their argument.
    putBatchArg(single.message, &(*batch.message.mutable_requests())[lctx.arg.GetUID()]);
  }
  return GetJBClient()->GetSigchainBatch(ctx, batch.message);
}

}  // namespace jexobase
