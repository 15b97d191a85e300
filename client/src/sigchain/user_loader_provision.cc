// The first root of the signed-in user's chain, raced against its other
// devices, and approvals signed by the chain's backup key: jobs that fetch
// every chain afresh, outside the cache.

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/device_info.h"
#include "core/chain_type.h"
#include "core/client_exception.h"
#include "core/labeling_logger.h"
#include "core/sigchain_server_error.h"
#include "raradiver/i_raradiver_client.h"
#include "raradiver/wiped_request.h"
#include "runtime/global_context.h"
#include "sigchain/account_sigchain_state.h"
#include "sigchain/consume_side_chains.h"
#include "sigchain/i_chain_state.h"
#include "sigchain/locate_user_in_membership_chain.h"
#include "sigchain/post_link_with_retry.h"
#include "sigchain/sigchain_storage.h"
#include "sigchain/stored_tail_check.h"
#include "sigchain/user.h"
#include "sigchain/user_loader.h"
#include "sigchain/user_root.h"
#include "zududur/cpp/device_key.h"

namespace jexobase {
namespace {

namespace v1 = raradiver::v1;

// Set by ProvisionRoot when the server already has user links. maybeProvisionRoot reads it as a
// lost race, so another kind of failure must not use the same code.
constexpr int kPreexistingChain = 20009;

// Sets no identifier and no low, so the request names no point to continue from.
void addChainType(v1::GetSigchainRequest& request, ChainType type) {
  request.add_chain_args()->mutable_chain_type()->set_enum_value(static_cast<int64_t>(type));
}

LabelingLogger loggerOf(const GlobalContext* gctx) {
  return LabelingLogger(gctx->GetLog(), "UserLoader");
}

// Puts the operation in front of the text, as in "ProvisionRoot: Got empty email chain from
// server". Being marked noreturn, it lets callers use it as the end of a failing branch.
[[noreturn]] void fail(const std::string& op, int code, const std::string& text) {
  throw ClientException(code, op + ": " + text, EXT_CODE_NONE);
}

std::string chainCounts(int links, uint64_t seqno) {
  return std::to_string(links) + " links up to seqno " + std::to_string(seqno);
}

v1::UserID protoUID(const UserID& uid) {
  v1::UserID out;
  out.set_uid(uid);
  return out;
}

// Where the account's membership chain added the user; empty without an
// account chain. The account chain, left in `held`, is held to its floor
// first.
v1::AccountMemberDetails accountMemberDetails(const std::shared_ptr<Context>& ctx,
                                              const GlobalContext* gctx, LabelingLogger& log,
                                              const v1::GetSigchainResponse& response,
                                              const UserID& uid, const StoredTailChecks& floors,
                                              std::optional<account_sigchain::State>& held) {
  v1::AccountMemberDetails details;
  // A user without an account is a valid case: the details stay empty and `held` stays unset,
  // which later keeps an account chain out of the commit.
  if (response.account_chain().empty()) return details;
  // The state is built inside `held` because ProvisionRoot takes a pointer to it after this
  // function returns; `account` is only a reference to it.
  const account_sigchain::State& account = held.emplace(
      consume_account_chain(ctx, gctx, log, nullptr, response.account_chain(), std::nullopt));
  floors.Check(account);
  if (account.GetChainIden().empty()) {
    fail("ProvisionRoot", 20004,
         "After consuming account chain from server (" +
             chainCounts(response.account_chain_size(), account.GetSeqno()) +
             "), didn't get account id preimage");
  }
  // The details name both the membership link and the position of the user's addition inside it.
  const user_sigchain::MembershipLocation location = user_sigchain::locate_user_in_membership_chain(
      ctx, response.membership_chain(), protoUID(uid));
  details.mutable_account_id()->set_id(account.GetChainIden());
  details.mutable_account_member_sigchain_seqno()->set_seqno(location.membership_link_seqno);
  details.set_addition_index(location.addition_index);
  return details;
}

}  // namespace

// Asks for all five chain types in one request, under the client's own access token. The answer is
// returned unverified, so callers have to consume or compare the chains before they rely on them.
v1::GetSigchainResponse UserLoader::GetFullSigchainForUser(
    const std::shared_ptr<Context>& ctx, const GlobalContext* gctx, const UserID& uid,
    const std::optional<DeviceKey>& device_key) {
  const std::shared_ptr<IRaradiverClient> client = gctx->GetJBClient();
  WipedRequest<v1::GetSigchainRequest> wiped;
  v1::GetSigchainRequest& request = wiped.message;
  v1::SigchainRequestArg& user = *request.add_chain_args();
  user.mutable_chain_type()->set_enum_value(static_cast<int64_t>(ChainType::USER));
  user.set_chain_iden(uid);
  // Asks from the root on; ApproveFromBackupKey depends on this when it compares the number of
  // links with a seqno.
  user.mutable_low()->set_seqno(0);
  // Only the user chain's argument names the device key. The request as a whole still goes out
  // under the access token.
  if (device_key) *user.mutable_device_signing_key() = device_key->SigningPair().ToKID();
  for (ChainType type :
       {ChainType::EMAIL, ChainType::ACCOUNT, ChainType::MEMBERSHIP, ChainType::ADN}) {
    addChainType(request, type);
  }
  PutAccessToken(request.mutable_sigchain_token(), client->GetAccessToken());
  return client->GetSigchain(ctx, request);
}

// Makes and posts the first link of the signed-in user's chain, which commits to the email chain
// and, if there is one, to the account. The fetch and the checks come before the commit of rebuilt
// tails, and that before posting. `root` belongs to the caller and outlives the call, so a later
// attempt can post the same one.
void UserLoader::ProvisionRoot(const std::shared_ptr<Context>& ctx, GlobalContext* gctx,
                               const DeviceInfo& info, std::optional<UserRoot>& root,
                               const std::function<void()>& before_post) {
  const std::string op = "ProvisionRoot";
  LabelingLogger log = loggerOf(gctx);
  const UserID uid = gctx->GetUID();
  v1::GetSigchainResponse response;
  try {
    response = GetFullSigchainForUser(ctx, gctx, uid, std::nullopt);
  } catch (const std::exception& e) {
    // Rewraps a server error too, so a failed fetch does not reach the SigchainServerError handler
    // of maybeProvisionRoot.
    fail(op, 20004, std::string("Unable to get initial sigchain: ") + e.what());
  }
  if (!response.user_chain().empty()) {
    fail(op, kPreexistingChain, "Got pre-existing nonempty user chain from server");
  }
  // A root over a chain this device verified before would drop the user's
  // other devices and revocations; one that commits to a side chain below
  // what this device verified would sign a rollback.
  const SigchainStorage storage(gctx);
  refuse_no_chain_over_stored_tail(ctx, storage, uid);
  const StoredTailChecks floors(ctx, storage, uid, StoredTailChecks::LostTails::kLeftToTheCommit);
  // Unlike the account chain, the email chain is required: the root takes the address and its
  // seqno from it.
  if (response.email_chain().empty()) fail(op, 20004, "Got empty email chain from server");

  const email_sigchain::State email =
      consume_email_chain(ctx, gctx, log, nullptr, response.email_chain(), std::nullopt);
  floors.Check(email);
  if (email.GetChainIden().empty()) {
    fail(op, 20004,
         "After consuming email chain from server (" +
             chainCounts(response.email_chain_size(), email.GetSeqno()) +
             "), didn't get email preimage");
  }
  const NormalEmailDetails email_details(email.GetChainIden(), email.GetSeqno());
  std::optional<account_sigchain::State> account_chain;
  const v1::AccountMemberDetails account =
      accountMemberDetails(ctx, gctx, log, response, uid, floors, account_chain);
  // Every check passed: a side tail lost past its witness is rebuilt from
  // this answer, and the root is posted at the next attempt.
  std::vector<const sigchain_utils::IChainState*> sides{&email};
  // The list holds pointers to local states, so both must stay in place until CommitRebuilds
  // returns.
  if (account_chain) sides.push_back(&*account_chain);
  floors.CommitRebuilds(sides);

  // A user without links, needed only to make and post the root.
  const User user(gctx, std::make_unique<user_sigchain::State>(protoUID(uid), true));
  // A root sent before may be kept by a server that answered otherwise:
  // another one would be a second root of this device.
  if (!root) root.emplace(user.MakeRoot(ctx, info, email_details, account));
  // Runs in each attempt that gets this far, not just once, so it has to bear being repeated. An
  // empty function is skipped.
  if (before_post) before_post();
  user.PostRoot(ctx, *root);
}

// Returns true when this call posted the root and false when the chain already had links. Other
// failures leave as exceptions, for the retry wrapper around it.
bool UserLoader::maybeProvisionRoot(const std::shared_ptr<Context>& ctx, GlobalContext* gctx,
                                    const DeviceInfo& info, std::optional<UserRoot>& root,
                                    const std::function<void()>& before_post) {
  const LabelingLogger log = loggerOf(gctx);
  try {
    ProvisionRoot(ctx, gctx, info, root, before_post);
    return true;
  } catch (const SigchainServerError& e) {
    log.Log(ctx, nullptr, "maybeProvisionRoot", __LINE__,
            std::string("Lost the race when provisioning root (SigchainServerError): ") + e.what() +
                ", API code: " + std::to_string(e.get_api_code()),
            LogLevel_Debug);
    // Not turned into false, because an error while posting does not show that a chain exists. A
    // further attempt fetches again and finds the other device's links, if there are any.
    throw;
  } catch (const ClientException& e) {
    // Other client errors, such as a missing preimage, are real failures and pass through.
    if (e.get_error_code() != kPreexistingChain) throw;
    log.Log(ctx, nullptr, "maybeProvisionRoot", __LINE__,
            std::string("Lost the race when provisioning root (ClientException): ") + e.what(),
            LogLevel_Debug);
    return false;
  }
}

// `provisioned` and `root` live outside the attempt, so they survive a retry: a root once made is
// posted again unchanged, and the result is that of the last attempt that finished.
bool UserLoader::MaybeProvisionRootWithRetry(const std::shared_ptr<Context>& ctx,
                                             GlobalContext* gctx, const DeviceInfo& info,
                                             const std::function<void()>& before_post) {
  bool provisioned = false;
  std::optional<UserRoot> root;
  sigchain_utils::PostLinkWithRetry(
      gctx, ctx, "MaybeProvisionRoot",
      [&](const std::shared_ptr<Context>& attempt) {
        provisioned = maybeProvisionRoot(attempt, gctx, info, root, before_post);
      },
      [](const std::shared_ptr<Context>&) {});
  return provisioned;
}

// Approves `devices` with the backup key as signer. The chain is fetched in that key's name, the
// PUK seeds in the answer are added to a copy of the user's state, and the approval is posted from
// that copy.
void UserLoader::ApproveFromBackupKey(const std::shared_ptr<Context>& ctx, GlobalContext* gctx,
                                      const User* user, const DeviceKey& backup_key,
                                      const std::vector<JBDeviceID>& devices) {
  loggerOf(gctx).Log(ctx, nullptr, "ApproveFromBackupKey", __LINE__,
                     "loading full sigchain from backup key", LogLevel_Info);
  const v1::GetSigchainResponse response =
      GetFullSigchainForUser(ctx, gctx, user->GetUserID(), backup_key);
  // The fetch starts at the root, so the number of links equals the last seqno: a user at seqno 7
  // needs exactly 7. With more, the caller's user is behind; with fewer, the answer is short.
  // Either way nothing gets signed.
  if (user->GetSeqno() != static_cast<uint64_t>(response.user_chain_size())) {
    fail("ApproveFromBackupKey", 20005, "seqno of sigchain fetched from backup key doesn't match");
  }
  // A clone, so the seeds added next do not end up in the caller's `user`.
  std::unique_ptr<user_sigchain::State> state = user->CloneState();
  try_add_puk_seeds(ctx, gctx, {backup_key}, *state, response.puk_seeds());
  // A revoked backup key must not approve devices, hence kRefuse. The lookup uses `state`, so it
  // has to come before the move below.
  const user_sigchain::DeviceLookup approver = state->find_device_by_signing_kid(
      backup_key.SigningPair().ToKID(), user_sigchain::ShouldAllowRevoked::kRefuse);
  const auto approving = std::make_shared<const User>(gctx, std::move(state));
  // The approval is posted under the device id that the chain records for the backup key, not
  // under this device's own.
  approving->PostDeviceApproveFromKey(ctx, JBDeviceID(approver.second.device_id().device_id()),
                                      backup_key, devices);
}

}  // namespace jexobase
