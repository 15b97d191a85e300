#include "core/context.h"
#include "keymaterial/email/normal_email_details.h"
#include "raradiver/i_raradiver_client.h"
#include "runtime/global_context.h"
#include "sigchain/commitment.h"
#include "sigchain/user_link_maker_steps.h"

namespace jexobase::user_sigchain_maker {

UserRootResult root(const std::shared_ptr<Context>& ctx, const GlobalContext* gctx,
                    const Adverts& adverts, const DeviceInfo& device,
                    const raradiver::v1::EmailDetails& email,
                    const std::optional<raradiver::v1::AccountMemberDetails>& account,
                    const OptionalRoot& root) {
  require(user_sigchain::is_valid_device_name(device.name), "root", "invalid device name");
  const DeviceKey key = ctx->GetDeviceKey();
  UserRootResult made;
  raradiver::v1::InnerLinkUserRoot& inner = *made.inner;
  fill_base(key, *inner.mutable_base(), root);
  inner.mutable_uid()->set_uid(gctx->GetUID());

  raradiver::v1::DeviceName& name = *made.device_name->mutable_value();
  name.set_name(device.name);
  name.mutable_version()->set_version(1);
  sigchain_utils::make_commitment(*made.device_name, *inner.mutable_device_name());

  *inner.mutable_device_id() = device_id_of(gctx->GetJBDeviceID());
  *inner.mutable_key_bag() = key_bag_of(key);
  sigchain_utils::set_puk_adverts(inner.mutable_puk(), adverts);

  raradiver::v1::EmailDetailsPreimage& email_preimage = made.email_details.emplace_back();
  *email_preimage.mutable_value() = NormalEmailDetails(email).GetEmailDetails();
  sigchain_utils::make_commitment(email_preimage, *inner.add_email_details());

  if (account) *made.account_member_details->mutable_value() = *account;
  sigchain_utils::make_commitment(*made.account_member_details,
                                  *inner.mutable_account_member_details());

  inner.mutable_cloud_id()->set_id(static_cast<uint32_t>(gctx->GetJBClient()->GetCloudID()));
  inner.mutable_device_type()->set_enum_value(static_cast<int64_t>(device.type));

  seal_link(WoofDigest(inner), LinkType::USER_ROOT, nullptr, 1, {{&key, SigType::INTRODUCING}},
            *made.outer, *made.sigs);

  google::protobuf::RepeatedPtrField<raradiver::v1::EmailDetailsPreimage> emails(
      made.email_details.begin(), made.email_details.end());
  raradiver::v1::UserID uid;
  uid.set_uid(gctx->GetUID());
  user_sigchain::init(uid, true, *made.outer, inner, *made.sigs, made.device_name.get(), emails,
                      made.account_member_details.get(), raradiver::v1::UTCTime(),
                      existence_of(root));
  return made;
}

}  // namespace jexobase::user_sigchain_maker
