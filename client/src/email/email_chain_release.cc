#include "email/email_chain_release.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/chain_type.h"
#include "core/client_exception.h"
#include "core/link_type.h"
#include "core/raradiver_error_code.h"
#include "core/sigchain_server_error.h"
#include "keymaterial/email/normalized_jxmail_address.h"
#include "raradiver/i_raradiver_client.h"
#include "raradiver/wiped_request.h"
#include "runtime/global_context.h"
#include "sigchain/consume_side_chains.h"
#include "sigchain/email_sigchain_state.h"
#include "sigchain/sigchain_storage.h"
#include "sigchain/stored_tail_check.h"
#include "sigchain/user_loader_error_codes.h"
#include "sigchain/user_sigchain_state.h"

namespace jexobase::jxmail {
namespace {

using Links = google::protobuf::RepeatedPtrField<raradiver::v1::LinkGeneric>;

// The seqno of the chain's last owner change; 0 when it has none.
uint64_t lastOwnerChange(const Links& links) {
  uint64_t last = 0;
  for (const raradiver::v1::LinkGeneric& link : links) {
    if (static_cast<LinkType>(link.outer().type().enum_value()) == LinkType::EMAIL_ID_CHANGE) {
      last = link.outer().seqno().seqno();
    }
  }
  return last;
}

// Whether the verified chain shows the address held by nobody: an owner
// change without its record hides the new owner, it does not show none.
bool showsReleased(const email_sigchain::State& chain, const Links& links) {
  const client::EmailChainState& state = chain.GetState();
  if (state.has_user() || state.has_group()) return false;
  const uint64_t last = lastOwnerChange(links);
  return last == 0 || (state.has_entity_seqno() && state.entity_seqno().seqno() == last);
}

// The e-mail chain of `iden` as the most advanced verified record on this
// device that attaches it holds it, with that record's user: where a load
// of the holder goes on from. Records that do not read are passed over.
struct VerifiedHolder {
  UserID uid;
  uint64_t user_seqno;
  email_sigchain::State chain;
};

std::optional<VerifiedHolder> verifiedHolder(const std::shared_ptr<Context>& ctx,
                                             const SigchainStorage& storage,
                                             const std::string& iden) {
  std::optional<VerifiedHolder> found;
  storage.ForEachStoredUserAttaching(
      ctx, ChainType::EMAIL, iden, [&](const UserID& uid, const user_sigchain::State& record) {
        email_sigchain::State chain(record.GetState().other_chains().email_chain());
        if (record.GetChainIden() != uid || chain.GetChainIden() != iden) return;
        if (!found || chain.GetSeqno() > found->chain.GetSeqno()) {
          found.emplace(VerifiedHolder{uid, record.GetSeqno(), std::move(chain)});
        }
      });
  return found;
}

[[noreturn]] void refuseHeld(const NormalizedJxmailAddress& address, const std::string& why) {
  throw ClientException(1,
                        "refuse_no_holder_over_verified_email_chain: the key server says no user "
                        "holds " + address.ToString() + ", but " + why,
                        kUserLoaderRefusal);
}

}  // namespace

void refuse_no_holder_over_verified_email_chain(const std::shared_ptr<Context>& ctx,
                                                GlobalContext* gctx, LabelingLogger& log,
                                                const NormalizedJxmailAddress& address,
                                                const raradiver::v1::SigchainToken& token) {
  const SigchainStorage storage(gctx);
  const std::string iden = address.ToString();
  if (!has_stored_floor(ctx, storage, ChainType::EMAIL, iden, UserID())) return;
  const std::optional<VerifiedHolder> holder = verifiedHolder(ctx, storage, iden);
  if (!holder) refuseHeld(address, "no verified record of its holder reads on this device");

  // Asked as a load of its holder that wants the e-mail chain asks: the
  // user chain first, then the address's chain past what the record holds.
  WipedRequest<raradiver::v1::GetSigchainRequest> request;
  raradiver::v1::SigchainRequestArg* user = request.message.add_chain_args();
  user->mutable_chain_type()->set_enum_value(static_cast<int64_t>(ChainType::USER));
  user->set_chain_iden(holder->uid);
  user->mutable_low()->set_seqno(holder->user_seqno);
  raradiver::v1::SigchainRequestArg* email = request.message.add_chain_args();
  email->mutable_chain_type()->set_enum_value(static_cast<int64_t>(ChainType::EMAIL));
  email->set_chain_iden(iden);
  email->mutable_low()->set_seqno(holder->chain.GetSeqno());
  *request.message.mutable_sigchain_token() = token;
  raradiver::v1::GetSigchainResponse response;
  try {
    response = gctx->GetJBClient()->GetSigchain(ctx, request.message);
  } catch (const SigchainServerError& e) {
    if (e.get_api_code() == RARADIVER_ERROR_CODE_USER_HAS_NO_SIGCHAIN) {
      refuse_no_chain_over_stored_tail(ctx, storage, ChainType::EMAIL, iden, UserID());
    }
    throw;
  }
  const email_sigchain::State chain = consume_email_chain(
      ctx, gctx, log, &holder->chain, response.email_chain(), std::nullopt);
  StoredTailChecks(ctx, storage, holder->uid).Check(chain);
  if (!showsReleased(chain, response.email_chain())) {
    refuseHeld(address, "its verified e-mail chain still names a holder, or hides it");
  }
}

}  // namespace jexobase::jxmail
