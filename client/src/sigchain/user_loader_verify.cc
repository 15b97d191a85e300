// Verifying a key server's answer for one user on top of the user held, and
// storing what was verified.

#include <optional>
#include <string>
#include <vector>

#include "core/cannot_load_user_exception.h"
#include "core/client_exception.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/current_manifest_version.h"
#include "core/proto_parse.h"
#include "runtime/global_context.h"
#include "sigchain/consume_side_chains.h"
#include "sigchain/escrow_device_box.h"
#include "sigchain/link_type_conversions.h"
#include "sigchain/locate_user_in_membership_chain.h"
#include "sigchain/pending_inbox_links.h"
#include "sigchain/should_consume_adn_chain.h"
#include "sigchain/stored_tail_check.h"
#include "sigchain/user.h"
#include "sigchain/user_builder.h"
#include "sigchain/user_loader.h"
#include "sigchain/user_loader_error_codes.h"
#include "sigchain/user_sigchain_state.h"
#include "util/user_has_no_sigchain.h"
#include "zududur/cpp/key_access_error.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {
namespace {

std::string seqnoAndType(uint64_t seqno, const raradiver::v1::LinkGeneric& link) {
  return "seqno:" + std::to_string(seqno) +
         " type:" + sigchain_utils::link_type_pb_to_string(link.outer().type());
}

// A load from scratch replaces the stored record, which may hold secrets
// that can never be obtained again (a seed whose box the server no longer
// serves, an escrowed key whose box no longer opens). When the chain verified
// again still holds the record's tail, the secrets it can check itself are
// carried over.
void carryOverStoredSecrets(const user_sigchain::State* stored, user_sigchain::State& working) {
  // Without a stored record, or when its tail is not among the links verified again, nothing is
  // carried over, since the old secrets then belong to a chain this one does not continue. A
  // record that ended at link 8 passes when the rebuilt chain of 10 links has the same link 8, and
  // fails when another link stands there.
  if (!stored || !working.IsAncestor(stored->TailLinkHash())) return;
  for (const auto& [generation, secret] : stored->GetState().puk_secrets()) {
    working.keep_puk_secret(generation, secret);
  }
  carry_over_escrowed_keys(*stored, working);
}

}  // namespace

// Holds the user's chain and the membership chain to the same story. When the user's chain names
// an account, the user's place in the membership chain is looked up and three numbers must agree.
// When it names none, an empty membership chain passes and any other is refused. The details are
// read from `state`, so it must already contain the new user links.
void UserLoader::verify_account_membership_cross_chain(
    const std::shared_ptr<Context>& ctx,
    const google::protobuf::RepeatedPtrField<raradiver::v1::LinkGeneric>& membershipChain,
    const user_sigchain::State& state, const UserID& uid) const {
  Log(ctx, nullptr, __func__, __LINE__,
      "processing membership chain of size: " + std::to_string(membershipChain.size()),
      LogLevel_Debug);
  const client::LocalAccountMemberDetails& details =
      state.GetState().local_account_member_details();
  const raradiver::v1::AccountMemberDetails& amd = details.account_member_details();
  const auto refuse = [](const std::string& text) {
    throw ClientException(1, "verify_account_membership_cross_chain: " + text, kUserLoaderRefusal);
  };
  if (!amd.account_id().id().empty()) {
    raradiver::v1::UserID user;
    user.set_uid(uid);
    const user_sigchain::MembershipLocation located =
        user_sigchain::locate_user_in_membership_chain(ctx, membershipChain, user);
    // With details at user seqno 5 that claim membership link 12 and index 0, a located 5, 12, 0
    // passes; a located 5, 13, 0 passes this test and is refused by the next.
    if (located.user_sigchain_seqno != details.user_seqno().seqno()) {
      refuse("invalid account membership on user chain seqno: membership chain claims seqno: " +
             std::to_string(located.user_sigchain_seqno) +
             ", actual user chain seqno: " + std::to_string(details.user_seqno().seqno()));
    }
    if (amd.account_member_sigchain_seqno().seqno() != located.membership_link_seqno) {
      refuse("invalid membership chain link seqno: user chain claims seqno: " +
             std::to_string(amd.account_member_sigchain_seqno().seqno()) +
             ", actual seqno: " + std::to_string(located.membership_link_seqno));
    }
    if (amd.addition_index() != located.addition_index) {
      refuse("invalid addition index in membership chain link: user chain claims: " +
             std::to_string(amd.addition_index()) +
             ", actual index: " + std::to_string(located.addition_index));
    }
    return;
  }
  if (membershipChain.empty()) return;
  if (details.has_account_member_details()) {
    refuse(
        "User sigchain claims the user is not in an account but still got membership chain from "
        "the server");
  }
  refuse(
      "unexpected account membership chain when account membership details in user chain are "
      "not available");
}

// Builds the next user in memory and publishes it late: links go on a clone, the side chains are
// checked against it and secrets are added; then the record and tails are stored, and after that
// the task gets the user. A new check on the answer itself therefore belongs above the store.
void UserLoader::validateFetchedUser(const std::shared_ptr<Context>& ctx,
                                     const LoadUserContext& lctx,
                                     const raradiver::v1::GetSigchainResponse& response,
                                     const OptionalRoot& root) {
  const LoadUserArg& arg = lctx.arg;
  const auto& user_chain = response.user_chain();
  Log(ctx, nullptr, __func__, __LINE__,
      "processing chain of size: " + std::to_string(user_chain.size()), LogLevel_Debug);

  std::shared_ptr<const User> held = lctx.task->GetUser();
  // Noted before `held` is given an empty user below, after which it is never null and no longer
  // tells a load from scratch apart.
  const bool from_scratch = !held;
  const uint64_t last_user_seqno = held ? held->GetSeqno() : 0;
  const uint64_t last_account_seqno = held ? held->AccountSeqno() : 0;
  Log(ctx, nullptr, __func__, __LINE__, "last user seqno: " + std::to_string(last_user_seqno),
      LogLevel_Debug);
  Log(ctx, nullptr, __func__, __LINE__, "last account seqno: " + std::to_string(last_account_seqno),
      LogLevel_Debug);
  if (held) {
    if (held->GetUserID() != arg.GetUID()) {
      throw InternalError(1, "programmer error: user does not match arg.", kUserLoaderRefusal);
    }
  } else {
    if (!arg.HasUID()) {
      throw ClientException(
          1, "consume_user_chain: expected uid to be present in process_initial_link",
          kUserLoaderRefusal);
    }
    if (user_chain.empty()) {
      // This runs first so that its refusal, when it throws, takes the place of UserHasNoSigchain:
      // an empty answer is read as a user without a chain once the check against storage has
      // raised no objection.
      refuse_no_chain_over_stored_tail(ctx, storage_, arg.GetUID());
      throw UserHasNoSigchain(arg.GetUID());
    }
    raradiver::v1::UserID uid;
    uid.set_uid(arg.GetUID());
    held = std::make_shared<const User>(
        GCtx(), std::make_unique<user_sigchain::State>(uid, arg.GetUID() == GCtx()->GetUID()));
  }
  // The links are applied to a clone, because `held` is shared with the task and must not show
  // links of an answer that is refused halfway.
  std::unique_ptr<user_sigchain::State> working = held->CloneState();
  const bool own_chain = arg.GetUID() == GCtx()->GetUID();
  PendingInboxLinks inbox_links;

  if (!user_chain.empty()) {
    const uint64_t first = user_chain[0].outer().seqno().seqno();
    if (first == 0) {
      throw ClientException(
          1, "consume_user_chain: Invalid seqno in the first link in user subchain: 0",
          kUserLoaderRefusal);
    }
    for (int k = 0; k < user_chain.size(); ++k) {
      const raradiver::v1::LinkGeneric& link = user_chain[k];
      uint64_t seqno = link.outer().seqno().seqno();
      // A link without a number takes it from its place: with the first link at 5, the one at k =
      // 2 counts as 7. That is why the first number may not be 0.
      if (seqno == 0) seqno = first + static_cast<uint64_t>(k);
      // Links the state already covers are passed over, so an answer may overlap what is held: at
      // seqno 6, links 5 and 6 are skipped and 7 is appended. The state's seqno is read anew for
      // each link.
      if (seqno <= working->GetSeqno()) {
        Log(ctx, nullptr, __func__, __LINE__, "skip user link [" + seqnoAndType(seqno, link) + "]",
            LogLevel_Debug);
        continue;
      }
      Log(ctx, nullptr, __func__, __LINE__, "consume user link " + seqnoAndType(seqno, link),
          LogLevel_Debug);
      // Called before the append, so it sees the state as it stood just before this link. What it
      // gathers is shown after the user is stored, near the end.
      if (own_chain) inbox_links.Add(link, *working);
      user_builder::Builder::VerifyAndAppend(ctx, GCtx(), *working, link, root);
    }
  }
  // A chain cut short or forked below what this device verified is a
  // rollback, whatever else is wrong with the answer: each chain is held to
  // its floor as soon as it is verified, before it is checked against the
  // others.
  const StoredTailChecks floors(ctx, storage_, held->GetUserID(),
                                StoredTailChecks::LostTails::kLeftToTheCommit);
  floors.Check(*working);
  working->set_cached_at(GCtx()->GetClock()->UTCnow());
  Log(ctx, nullptr, __func__, __LINE__,
      "new user state is at seqno " + std::to_string(working->GetSeqno()), LogLevel_Debug);

  if (arg.HasEmailToVerify()) {
    const std::string expected = arg.GetEmailToVerify().ToString();
    const std::string found = working->get_email();
    if (found != expected) {
      throw CannotLoadUserException("user has unexpected email address: " + found +
                                    " != " + expected);
    }
  }

  // Ends in one of three ways: a verified chain; an empty state, when the user links changed the
  // email but the email chain was not asked for; or no value, and then no email chain is set on
  // the new user or passed to the store. The account and ADN chains below follow the same pattern.
  std::optional<email_sigchain::State> email;
  if (arg.NeedEmail()) {
    Log(ctx, nullptr, __func__, __LINE__,
        "processing email chain of size: " + std::to_string(response.email_chain_size()),
        LogLevel_Debug);
    email =
        consume_email_chain(ctx, GCtx(), *this, held->EmailChain(), response.email_chain(), root);
    floors.Check(*email);
    working->check_email_sc(*email);
  } else if (working->has_new_email(last_user_seqno)) {
    Log(ctx, nullptr, __func__, __LINE__,
        "clearing email details because we didn't load email chain", LogLevel_Debug);
    working->clear_recent_email_details();
    email.emplace(client::EmailChainState());
  }

  std::optional<account_sigchain::State> account;
  if (arg.NeedAccountImplied()) {
    Log(ctx, nullptr, __func__, __LINE__,
        "processing account chain of size: " + std::to_string(response.account_chain_size()),
        LogLevel_Debug);
    // With `account_reload` the account chain is consumed on no earlier state, while the user and
    // email chains still build on the held ones.
    account = consume_account_chain(ctx, GCtx(), *this,
                                    lctx.account_reload ? nullptr : held->AccountChain(),
                                    response.account_chain(), root);
    floors.Check(*account);
    working->check_account_sc(*account);
    verify_account_membership_cross_chain(ctx, response.membership_chain(), *working,
                                          held->GetUserID());
  } else if (working->has_new_account(last_user_seqno)) {
    Log(ctx, nullptr, __func__, __LINE__,
        "clearing account details because we didn't load account chain", LogLevel_Debug);
    // New membership details cannot be compared with an account chain that was not asked for, so
    // they are cleared rather than kept unchecked.
    working->clear_account_member_details(std::nullopt);
    account.emplace(client::AccountChainState());
  }

  std::optional<adn_sigchain::State> adn;
  if (arg.NeedADN()) {
    Log(ctx, nullptr, __func__, __LINE__,
        "processing ADN chain of size: " + std::to_string(response.adn_chain_size()),
        LogLevel_Debug);
    // An ADN request always implies the account chain above.
    if (should_consume_adn_chain(ctx, *this, account.value(), response.adn_chain())) {
      adn = consume_adn_chain(ctx, GCtx(), *this, held->ADNChain(), response.adn_chain(), root);
      floors.Check(*adn);
      account->check_adn_sc(*adn);
    } else {
      adn.emplace(client::ADNChainState());
    }
  } else if ((account && account->has_new_adn(last_account_seqno)) ||
             working->has_new_account(last_user_seqno)) {
    Log(ctx, nullptr, __func__, __LINE__,
        "clearing adn details (on account chain) because we didn't load adn chain", LogLevel_Debug);
    if (account) account->clear_recent_adn_details();
    adn.emplace(client::ADNChainState());
  }

  // A box that cannot be opened is logged and passed over, so it does not cost the load of chains
  // already verified. The step comes before the keys are collected, so that a key it adds to
  // `working` is among the escrowed keys tried on the seed boxes.
  for (const raradiver::v1::UserKeyBox& box : response.puk_seeds()) {
    if (!box.has_escrow_ad()) continue;
    try {
      unbox_escrow_device_box(ctx, *this, GCtx(), *this, *working, box);
    } catch (const std::exception& e) {
      Log(ctx, nullptr, __func__, __LINE__,
          std::string("unable to unbox escrow device box: ") + e.what(), LogLevel_Error);
    }
  }

  // From here to the store, the record read is the one replaced.
  VerifiedUserCommit commit(ctx, storage_, held->GetUserID());
  // A clone of a held user brings its secrets along, while a state begun empty lacks them. This
  // also precedes the collecting of keys, so carried-over escrowed keys are tried too.
  if (from_scratch) carryOverStoredSecrets(commit.StoredRecord(), *working);

  std::vector<DeviceKey> keys;
  if (ctx->HasDeviceKey()) keys.push_back(ctx->GetDeviceKey());
  for (const auto& [seqno, bytes] : working->GetState().escrow_device_keys()) {
    std::vector<uint8_t> serialized(bytes.begin(), bytes.end());
    const jexobox::util::BytesWiper wiped{&serialized};
    try {
      keys.push_back(DeviceKey::Parse(serialized));
    } catch (const std::exception& e) {
      Log(ctx, nullptr, __func__, __LINE__,
          std::string("unable to parse escrowed DeviceKey: ") + e.what(), LogLevel_Info);
    }
  }
  try_add_puk_seeds(ctx, GCtx(), keys, *working, response.puk_seeds());

  // The task gets the user only once every check has passed: a refused
  // answer leaves the entry as it was, and every later load asks again.
  const auto user =
      std::make_shared<User>(GCtx(), std::make_unique<user_sigchain::State>(*working));

  // Each side chain is held to its floor and its tail stored only with the
  // user's record below.
  std::vector<const sigchain_utils::IChainState*> sides;
  // The states are moved into the user before their addresses are taken, so the pointers in
  // `sides` refer to what the user owns and stay good through the store. An optional that was
  // moved from still has a value; the manifest test after the store relies on that and reads the
  // contents from the user.
  if (account) {
    user->SetAccountChain(std::make_unique<account_sigchain::State>(std::move(*account)));
    sides.push_back(user->AccountChain());
  }
  if (adn) {
    user->SetADNChain(std::make_unique<adn_sigchain::State>(std::move(*adn)));
    sides.push_back(user->ADNChain());
  }
  if (email) {
    user->SetEmailChain(std::make_unique<email_sigchain::State>(std::move(*email)));
    sides.push_back(user->EmailChain());
  }
  if (response.has_signed_attestation()) {
    user->SetIDPAttestation(protoParseFromString<raradiver::v1::SignedIDPAttestation>(
        response.signed_attestation().serialized()));
  }
  if (user->Self() && !user->KnownAccountID()) {
    throw CannotLoadUserException(
        "trying to load self user but got hidden account membership preimage");
  }

  // Every chain's tail is stored only with the user's record: a refused
  // answer leaves them as they were.
  commit.Store(*user->CloneState(), sides);
  if (account && user->Self()) {
    const uint64_t current = jxmail::get_current_manifest_version();
    const int64_t minimum = user->AccountChain()->GetState().settings();
    // A minimum below 1 sets no bound, and testing it first keeps a negative value from the cast,
    // where -1 would become the largest uint64_t and make the current version look too old. With a
    // minimum of 7, version 6 is obsolete and version 7 is not.
    if (minimum >= 1 && current < static_cast<uint64_t>(minimum)) {
      Log(ctx, nullptr, __func__, __LINE__,
          "manifest version is obsolete! current " + std::to_string(current) + " < min " +
              std::to_string(minimum),
          LogLevel_Info);
      GCtx()->SetManifestVersionObsolescence(jxmail::ManifestVersionObsolescence::OBSOLETE);
    } else {
      GCtx()->SetManifestVersionObsolescence(jxmail::ManifestVersionObsolescence::OKAY);
    }
  }
  // Comes after the store: when storing throws, the task has no verified user and leaves the held
  // one in the entry.
  lctx.task->SetUser(user);
  inbox_links.ShowTo(ctx, GCtx());

  // The last two tests concern what this request asked for, not whether the answer is valid. They
  // throw after the user was stored and given to the task, so the load fails while the verified
  // user stays for later requests. A generation of 0 asks for nothing.
  const uint32_t generation = arg.NeedKeyGeneration();
  if (generation != 0 && !user->GetPUKPublicHalf(generation)) {
    throw CannotLoadUserException("loaded user does not meet NeedKeyGeneration requirement: " +
                                  std::to_string(generation));
  }
  const JBDeviceID signing_id = arg.NeedSigningID();
  // An empty id asks for nothing. With kAllow, a device that has since been revoked still
  // satisfies the request.
  if (!signing_id.empty() &&
      !user->FindDeviceEntryByID(signing_id, user_sigchain::ShouldAllowRevoked::kAllow)) {
    throw KeyAccessError(50003, signing_id.ToHexString() + " signing device not found.");
  }
}

}  // namespace jexobase
