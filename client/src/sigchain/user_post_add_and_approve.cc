// The add-and-approve post, with the backup-key and escrow devices it adds,
// and the escrow box that lets the escrow admin open an escrow device's key.

#include <gsl/util>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/proto_bytes.h"
#include "core/protocol_constants.h"
#include "runtime/global_context.h"
#include "sigchain/device_id_lists.h"
#include "sigchain/puk_adverts.h"
#include "sigchain/user.h"
#include "sigchain/user_link_post.h"
#include "sigchain/user_sigchain_maker.h"
#include "util/per_user_key_generation.h"
#include "zududur/cpp/symmetric.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase {
namespace {
namespace v1 = raradiver::v1;
}  // namespace

void User::PostDeviceAddAndApprove(const std::shared_ptr<Context>& ctx, const JBDeviceID& id,
                                   const DeviceInfo& info, const DeviceKey& key,
                                   const std::vector<JBDeviceID>& to_revoke,
                                   const std::optional<EscrowAdminInfo>& escrow_admin,
                                   const std::vector<v1::UserKeyBox>& extra) const {
  const std::vector<v1::DeviceID> wrapped = wrapDeviceIDs(to_revoke);
  post_with_retry_and_reload(ctx, "PostDeviceAddAndApprove", [&] {
    const PUK puk(makePerUserKeyGeneration(state_->GetNextPUKGeneration()));
    v1::PostDeviceAddAndApproveRequest request;
    v1::PerUserKeySeedBoxes& boxes = *request.mutable_boxes();
    boxes = GetPUKBoxer().device_add_and_approve(ctx, *state_, key, puk, idMsgsToIDSet(wrapped));
    for (const v1::UserKeyBox& box : extra) *boxes.add_boxes() = box;
    const user_sigchain_maker::DeviceAddAndApproveResult made =
        user_sigchain_maker::device_add_and_approve(ctx, GCtx(), id, key, *this, AdvertsOf(puk),
                                                    info, wrapped, escrow_admin, std::nullopt);
    Log(ctx, nullptr, "PostDeviceAddAndApprove", __LINE__,
        "Posting device add and approve with " + std::to_string(boxes.boxes_size()) + " PUK boxes",
        LogLevel_Debug);
    user_link_post::PutLink(request, made, request.mutable_device_add_and_approve_link());
    request.mutable_uid()->set_uid(state_->GetChainIden());
    *request.mutable_preimages()->mutable_device() = *made.device_name;
    return user_link_post::Send(ctx, GCtx(), *state_, made, request,
                                &IRaradiverClient::PostDeviceAddAndApprove);
  });
}

void User::PostBackupKey(const std::shared_ptr<Context>& ctx, const JBDeviceID& id,
                         const DeviceKey& key, const std::string& name,
                         const std::vector<JBDeviceID>& to_revoke) const {
  PostDeviceAddAndApprove(ctx, id, DeviceInfo{name, DeviceType::BACKUP_KEY}, key, to_revoke,
                          std::nullopt, {});
}

void User::PostEscrowDevice(const std::shared_ptr<Context>& ctx, const UserID& admin,
                            const PUKPublicHalf& admin_puk,
                            const std::vector<JBDeviceID>& to_revoke) const {
  const JBDeviceID id = GenerateJBDeviceID();
  const DeviceKey key = DeviceKey::KeyGen();
  const v1::UserKeyBox box = BoxDeviceKeyForEscrow(ctx, key, admin_puk);
  PostDeviceAddAndApprove(ctx, id, DeviceInfo{"Escrow device", DeviceType::ESCROW_DEVICE}, key,
                          to_revoke, EscrowAdminInfo{admin, admin_puk.Generation()}, {box});
}

v1::UserKeyBox User::BoxDeviceKeyForEscrow(const std::shared_ptr<Context>& ctx,
                                           const DeviceKey& key,
                                           const PUKPublicHalf& admin_puk) const {
  v1::UserKeyBox box;
  v1::EscrowKeyBoxAssociatedData& ad = *box.mutable_escrow_ad();
  ad.mutable_v()->set_version(1);
  // The seqno that the add-and-approve link carrying the box will take.
  ad.mutable_escrowed_user_seqno()->set_seqno(state_->GetSeqno() + 1);

  const DeviceKey sender = ctx->GetDeviceKey();
  std::vector<uint8_t> plaintext = key.Serialize();
  const auto wipe =
      gsl::finally([&plaintext] { jexobox::util::wipe_bytes(plaintext.data(), plaintext.size()); });
  const std::vector<uint8_t> ciphertext = jexobox::encryption::symmetric::encrypt(
      sender.DiffieHellmanExchange(admin_puk.EncryptionKey()), CtxClientADEscrowDevice,
      WoofDigest(ad), plaintext);

  box.mutable_sender_key()->set_key_bytes(containerToProtoBytes(sender.PublicEncryptionKey()));
  box.mutable_receiver_key()->set_key_bytes(containerToProtoBytes(admin_puk.EncryptionKey()));
  box.mutable_ciphertext()->set_ciphertext_bytes(containerToProtoBytes(ciphertext));
  return box;
}

}  // namespace jexobase
