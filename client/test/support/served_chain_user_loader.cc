#include "support/served_chain_user_loader.h"

#include <stdexcept>

#include "core/chain_type.h"
#include "core/context.h"
#include "raradiver/i_raradiver_client.h"
#include "runtime/global_context.h"
#include "sigchain/user.h"
#include "sigchain/user_builder.h"
#include "support/proto_user_id.h"

namespace jexobase::testing {

std::shared_ptr<const User> ServedChainUserLoader::LoadUser(const std::shared_ptr<Context>& ctx,
                                                            const LoadUserArg& arg) {
  const UserID uid = arg.GetUID();
  raradiver::v1::GetSigchainRequest request;
  raradiver::v1::SigchainRequestArg* chain = request.add_chain_args();
  chain->mutable_chain_type()->set_enum_value(static_cast<int64_t>(ChainType::USER));
  chain->set_chain_iden(uid);
  chain->mutable_low()->set_seqno(0);
  const raradiver::v1::GetSigchainResponse answer = gctx_->GetJBClient()->GetSigchain(ctx, request);

  auto state = std::make_unique<user_sigchain::State>(Uid(uid), uid == gctx_->GetUID());
  for (const raradiver::v1::LinkGeneric& link : answer.user_chain()) {
    user_builder::Builder::VerifyAndAppendLink(ctx, gctx_, *state, link, std::nullopt);
  }
  const DeviceKey device = ctx->GetDeviceKey();
  const auto own_key = device.PublicEncryptionKey();
  for (const raradiver::v1::UserKeyBox& box : answer.puk_seeds()) {
    if (box.receiver_key().key_bytes() != std::string(own_key.begin(), own_key.end())) continue;
    const auto opened = state->add_puk_seed({device}, box);
    if (!opened.is_result()) throw std::runtime_error(opened.get_error().printf());
  }
  return std::make_shared<User>(gctx_, std::move(state));
}

}  // namespace jexobase::testing
