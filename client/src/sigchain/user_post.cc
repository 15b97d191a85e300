// The posts of the links that change the own chain's devices, keys and
// lockdown. Every post builds its link on the chain as this user holds it
// and sends it once.

#include <algorithm>
#include <string>
#include <unordered_set>

#include "core/client_exception.h"
#include "core/context.h"
#include "core/hex.h"
#include "core/trace_logger.h"
#include "raradiver/wiped_request.h"
#include "runtime/global_context.h"
#include "sigchain/device_id_lists.h"
#include "sigchain/puk_adverts.h"
#include "sigchain/user.h"
#include "sigchain/user_link_post.h"
#include "sigchain/user_root.h"
#include "sigchain/user_sigchain_maker.h"
#include "util/per_user_key_generation.h"

namespace jexobase {
namespace {

namespace v1 = raradiver::v1;
namespace maker = user_sigchain_maker;
using user_link_post::PutLink;
using user_link_post::Send;
using DeviceIDs = std::vector<v1::DeviceID>;

// Marks a post refused here, before anything is sent; kServerRefused marks an error that came back
// from sending it.
constexpr auto kNotPostable = static_cast<InternalErrorExtendedCode>(123);
constexpr auto kServerRefused = static_cast<InternalErrorExtendedCode>(153);
constexpr auto kNameTaken = static_cast<InternalErrorExtendedCode>(58);
constexpr auto kLockdownNeedsBackupKey = static_cast<InternalErrorExtendedCode>(118);

// The chain's next generation, with a fresh seed.
PUK nextPUK(const user_sigchain::State& state) {
  // Draws a new seed on each call, so a post calls it once and makes its boxes and its adverts
  // from that one PUK; two calls would box one seed and advertise another.
  return PUK(makePerUserKeyGeneration(state.GetNextPUKGeneration()));
}

std::optional<sigchain_utils::UserKeyAdvertisements> advertsOf(const std::optional<PUK>& puk) {
  if (!puk) return std::nullopt;
  return AdvertsOf(*puk);
}

std::string boxCount(const v1::PerUserKeySeedBoxes& boxes) {
  return std::to_string(boxes.boxes_size());
}

bool lists(const DeviceIDs& ids, const JBDeviceID& id) {
  return std::any_of(ids.begin(), ids.end(),
                     [&id](const v1::DeviceID& listed) { return listed.device_id() == id; });
}

v1::DeviceID deviceIDOf(const JBDeviceID& id) {
  v1::DeviceID msg;
  msg.set_device_id(id);
  return msg;
}

template <typename Request>
void setUID(Request& request, const std::string& uid) {
  request.mutable_uid()->set_uid(uid);
}

}  // namespace

// Turns the result of `post` into an outcome: no value means the link was accepted, and an error
// becomes a ClientException with the server's code in its text. What `post` throws itself passes
// through unchanged, so the checks inside the callbacks keep their own error codes.
void User::post_with_retry_and_reload(
    const std::shared_ptr<Context>& ctx, const std::string& op,
    const std::function<std::optional<v1::UserLinkErrorInfo>()>& post) const {
  const TraceLogger trace(ctx, op, this, "post_with_retry_and_reload", __LINE__);
  // A link made from this user's chain cannot be made again from a newer
  // one here: the post is tried once, and retries belong to the caller.
  const std::optional<v1::UserLinkErrorInfo> error = post();
  if (!error) return;
  const std::string code = std::to_string(error->code());
  Log(ctx, nullptr, "post_with_retry_and_reload", __LINE__,
      "error during: " + op + ", code: " + code + ", attempt: 1 / 1", LogLevel_Debug);
  throw ClientException(1,
                        "post_with_retry_and_reload: " + op +
                            " received error from server: " + code + ": " + error->message(),
                        kServerRefused);
}

// Decides whether a link of this type, made by device `id` and revoking `to_revoke`, brings a new
// per-user key. The posts ask before they build, as the answer shapes both the boxes and the link.
bool User::link_should_include_puk(const std::shared_ptr<Context>&, const JBDeviceID& id,
                                   LinkType type, const DeviceIDs& to_revoke) const {
  for (const v1::DeviceID& listed : to_revoke) {
    // The device found is not used. The lookup is there to fail on an id that is already revoked,
    // before anything is built.
    state_->find_device_by_device_id(listed, user_sigchain::ShouldAllowRevoked::kRefuse);
  }
  const v1::DeviceID originator = deviceIDOf(id);
  const user_sigchain::RevokedDevices revoked = toRevokedDevices(to_revoke);
  const bool trigger = state_->ShouldTriggerPUKRotate(originator, type, revoked);
  const bool allowed = state_->CanIntroduceNewPuk(originator, type, revoked, false);
  // Permission comes first: a link that would trigger a rotation but may not bring a key gets
  // none. When it may, a rotation left pending earlier is enough: trigger false, pending true and
  // allowed true give a key, while the same values with allowed false do not.
  return allowed && (trigger || state_->GetState().puk_rotation_needed());
}

void User::PostRoot(const std::shared_ptr<Context>& ctx, const DeviceInfo& info,
                    const NormalEmailDetails& email,
                    const std::optional<v1::AccountMemberDetails>& account) const {
  PostRoot(ctx, MakeRoot(ctx, info, email, account));
}

// The boxes and the link are made from one PUK and belong together, so they travel in one
// UserRoot. A second call draws another seed; to post the same root again, the caller has to keep
// the result and use the overload that takes it.
UserRoot User::MakeRoot(const std::shared_ptr<Context>& ctx, const DeviceInfo& info,
                        const NormalEmailDetails& email,
                        const std::optional<v1::AccountMemberDetails>& account) const {
  const PUK puk(makePerUserKeyGeneration(1));
  UserRoot root;
  root.boxes = GetPUKBoxer().root(ctx, puk);
  root.made = maker::root(ctx, GCtx(), AdvertsOf(puk), info, email.GetEmailDetails(), account,
                          std::nullopt);
  return root;
}

void User::PostRoot(const std::shared_ptr<Context>& ctx, const UserRoot& root) const {
  post_with_retry_and_reload(ctx, "PostRoot", [&] {
    const maker::UserRootResult& made = root.made;
    Log(ctx, nullptr, "PostRoot", __LINE__,
        "Posting root with " + boxCount(root.boxes) + " PUK boxes", LogLevel_Debug);
    // It shows the key server the user's access token.
    WipedRequest<v1::PostUserRootRequest> wiped;
    v1::PostUserRootRequest& request = wiped.message;
    PutLink(request, made, request.mutable_user_root_link());
    // The preimages go beside the link. The device name and the account member details are
    // dereferenced directly, so maker::root must supply both, also when `account` was absent; the
    // email details may be empty and then add nothing.
    v1::LinkPreimages& preimages = *request.mutable_preimages();
    *preimages.mutable_device() = *made.device_name;
    for (const v1::EmailDetailsPreimage& details : made.email_details) {
      *preimages.add_email_details() = details;
    }
    *preimages.mutable_account_member() = *made.account_member_details;
    *request.mutable_puk_seed_boxes() = root.boxes;
    PutAccessToken(request.mutable_auth_token(), GCtx()->GetJBClient()->GetAccessToken());
    return Send(ctx, GCtx(), *state_, made, request, &IRaradiverClient::PostUserRoot);
  });
}

void User::PostDeviceAdd(const std::shared_ptr<Context>& ctx, const DeviceInfo& info,
                         const std::vector<JBDeviceID>& to_revoke) const {
  postDeviceAddInner(ctx, GCtx()->GetJBDeviceID(), ctx->GetDeviceKey(), info,
                     wrapDeviceIDs(to_revoke));
}

// `id` and `key` must belong to the same device, which is for the caller to ensure: `id` decides
// whether the link may bring a new key, while `key` goes to the boxer and the maker.
void User::postDeviceAddInner(const std::shared_ptr<Context>& ctx, const JBDeviceID& id,
                              const DeviceKey& key, const DeviceInfo& info,
                              const DeviceIDs& to_revoke) const {
  post_with_retry_and_reload(ctx, "postDeviceAddInner", [&] {
    // Only a backup key's name is tested here, and any version other than 0 counts as taken. The
    // error leaves the callback as kNameTaken, with nothing built or sent.
    if (info.type == DeviceType::BACKUP_KEY && state_->GetDeviceNameVersionOrZero(info.name) != 0) {
      throw ClientException(20007, "operator(): device name already exists", kNameTaken);
    }
    std::optional<PUK> puk;
    if (link_should_include_puk(ctx, id, LinkType::USER_DEVICE_ADD, to_revoke)) {
      puk.emplace(nextPUK(*state_));
    }
    // The boxer gets the revoked devices as a set and the maker gets the list, both from
    // `to_revoke`, so the boxes and the link speak of the same devices.
    const std::unordered_set<JBDeviceID> revoked = idMsgsToIDSet(to_revoke);
    // It shows the key server the user's access token.
    WipedRequest<v1::PostDeviceAddRequest> wiped;
    v1::PostDeviceAddRequest& request = wiped.message;
    // Without a new key the boxes field stays unset; an approval, by contrast, asks its boxer in
    // both cases.
    if (puk) {
      *request.mutable_puk_seed_boxes() =
          GetPUKBoxer().device_add(ctx, *state_, key, *puk, revoked);
    }
    const maker::DeviceAddResult made = maker::device_add(
        ctx, GCtx(), id, key, *this, advertsOf(puk), info, to_revoke, std::nullopt);
    Log(ctx, nullptr, "postDeviceAddInner", __LINE__,
        puk ? "Posting device add with " + boxCount(request.puk_seed_boxes()) + " PUK boxes"
            : "Posting device add with no PUK introduced",
        LogLevel_Debug);
    PutLink(request, made, request.mutable_device_add_link());
    setUID(request, state_->GetChainIden());
    *request.mutable_preimages()->mutable_device() = *made.device_name;
    PutAccessToken(request.mutable_auth_token(), GCtx()->GetJBClient()->GetAccessToken());
    return Send(ctx, GCtx(), *state_, made, request, &IRaradiverClient::PostDeviceAdd);
  });
}

void User::PostDeviceApprove(const std::shared_ptr<Context>& ctx,
                             const std::vector<JBDeviceID>& to_revoke) const {
  postDeviceApproveInner(ctx, GCtx()->GetJBDeviceID(), ctx->GetDeviceKey(),
                         wrapDeviceIDs(to_revoke), std::nullopt);
}

void User::PostDeviceApproveFromKey(const std::shared_ptr<Context>& ctx, const JBDeviceID& approver,
                                    const DeviceKey& key,
                                    const std::vector<JBDeviceID>& to_revoke) const {
  postDeviceApproveInner(ctx, approver, key, wrapDeviceIDs(to_revoke), std::nullopt);
}

void User::PostDeviceApproveFromEscrowDevice(const std::shared_ptr<Context>& ctx,
                                             const std::vector<JBDeviceID>& to_revoke) const {
  const std::optional<client::UserSigchainDeviceEntry> escrow = state_->GetActiveEscrowDevice();
  if (!escrow) {
    throw ClientException(
        1, "PostDeviceApproveFromEscrowDevice: No active escrow device to approve from",
        kNotPostable);
  }
  const BasicUserDeviceInfo device = ToBasicUserDeviceInfo(ctx, *escrow);
  // The escrow device stands as approver with its own key, looked up by the seqno of its entry.
  // This device's key goes along as `extra`, which the other two approvals leave empty.
  postDeviceApproveInner(ctx, JBDeviceID(device.device_id),
                         state_->GetEscrowDeviceKey(device.seqno), wrapDeviceIDs(to_revoke),
                         ctx->GetDeviceKey());
}

// Shared by the three approvals, which differ in who approves: this device, a device whose key the
// caller hands in, or the escrow device. `approver` and `key` have to belong together, as the
// first settles the questions put to the state and the second goes to the boxer and the maker.
void User::postDeviceApproveInner(const std::shared_ptr<Context>& ctx, const JBDeviceID& approver,
                                  const DeviceKey& key, const DeviceIDs& to_revoke,
                                  const std::optional<DeviceKey>& extra) const {
  post_with_retry_and_reload(ctx, "postDeviceApproveInner", [&] {
    const JBDeviceID own = GCtx()->GetJBDeviceID();
    if (lists(to_revoke, own)) {
      Log(ctx, nullptr, "postDeviceApproveInner", __LINE__,
          "Revoking self in DeviceApprove (device id " + own.ToHexString() + ")", LogLevel_Debug);
    }
    std::optional<PUK> puk;
    if (link_should_include_puk(ctx, approver, LinkType::USER_DEVICE_APPROVE, to_revoke)) {
      puk.emplace(nextPUK(*state_));
    }
    v1::PostDeviceApproveRequest request;
    *request.mutable_puk_seed_boxes() =
        GetPUKBoxer().device_approve(ctx, *state_, approver, key, puk, idMsgsToIDSet(to_revoke));
    // Tests the approver alone, so an approval by a device that is already stable is refused even
    // when it also lists devices to revoke. The boxes made above are then dropped unsent.
    if (state_->is_stable(deviceIDOf(approver))) {
      throw ClientException(20003, "operator(): This device has nothing new to approve.",
                            kNotPostable);
    }
    const maker::DeviceApproveResult made = maker::device_approve(
        ctx, GCtx(), *this, key, to_revoke, advertsOf(puk), std::nullopt, extra);
    Log(ctx, nullptr, "postDeviceApproveInner", __LINE__,
        "Posting device approve with " + boxCount(request.puk_seed_boxes()) + " PUK boxes",
        LogLevel_Debug);
    PutLink(request, made, request.mutable_device_approve_link());
    setUID(request, state_->GetChainIden());
    return Send(ctx, GCtx(), *state_, made, request, &IRaradiverClient::PostDeviceApprove);
  });
}

void User::PostDeviceRevoke(const std::shared_ptr<Context>& ctx,
                            const std::vector<JBDeviceID>& to_revoke) const {
  postDeviceRevokeInner(ctx, wrapDeviceIDs(to_revoke));
}

void User::postDeviceRevokeInner(const std::shared_ptr<Context>& ctx,
                                 const DeviceIDs& to_revoke) const {
  // An add or an approval may come with an empty list, but a revoke has nothing else to say, so it
  // is refused before the post starts.
  if (to_revoke.empty()) {
    throw ClientException(1, "postDeviceRevokeInner: No device IDs in revoke", kNotPostable);
  }
  post_with_retry_and_reload(ctx, "postDeviceRevokeInner", [&] {
    const JBDeviceID own = GCtx()->GetJBDeviceID();
    if (lists(to_revoke, own)) {
      Log(ctx, nullptr, "postDeviceRevokeInner", __LINE__,
          "Revoking self (device id " + own.ToHexString() + ")", LogLevel_Debug);
    }
    std::optional<PUK> puk;
    if (link_should_include_puk(ctx, own, LinkType::USER_DEVICE_REVOKE, to_revoke)) {
      puk.emplace(nextPUK(*state_));
    } else {
      Log(ctx, nullptr, "postDeviceRevokeInner", __LINE__,
          "Revoking all active devices, skipping PUK rotation.", LogLevel_Debug);
    }
    const v1::PerUserKeySeedBoxes boxes =
        GetPUKBoxer().device_revoke(ctx, *state_, puk, idMsgsToIDSet(to_revoke));
    const maker::DeviceRevokeResult made =
        maker::device_revoke(ctx, GCtx(), *this, to_revoke, advertsOf(puk), std::nullopt);
    Log(ctx, nullptr, "postDeviceRevokeInner", __LINE__,
        "Posting device revoke with " + boxCount(boxes) + " PUK boxes", LogLevel_Debug);
    v1::PostDeviceRevokeRequest request;
    PutLink(request, made, request.mutable_device_revoke_link());
    setUID(request, state_->GetChainIden());
    // The boxer is asked with or without a new PUK and may return no boxes. Assigning even an
    // empty message would mark the field as present, so it is then left out.
    if (boxes.boxes_size() > 0) *request.mutable_puk_seed_boxes() = boxes;
    return Send(ctx, GCtx(), *state_, made, request, &IRaradiverClient::PostDeviceRevoke);
  });
}

void User::PostDeviceRotate(const std::shared_ptr<Context>& ctx, const DeviceKey& new_key) const {
  post_with_retry_and_reload(ctx, "PostDeviceRotate", [&] {
    std::optional<PUK> puk;
    // No device is revoked by this link, so the originator, the link type and the chain's state
    // alone decide.
    if (link_should_include_puk(ctx, GCtx()->GetJBDeviceID(), LinkType::USER_DEVICE_ROTATE, {})) {
      puk.emplace(nextPUK(*state_));
    }
    v1::PostDeviceRotateRequest request;
    if (puk) {
      // `boxes` refers to the message inside `request`, since an assignment returns its left side,
      // so the lines logged below show what will be sent. The boxer needs `new_key` as an argument
      // because the state still describes the chain before this rotation.
      const v1::PerUserKeySeedBoxes& boxes = *request.mutable_puk_seed_boxes() =
          GetPUKBoxer().device_rotate(ctx, *state_, *puk, new_key);
      Log(ctx, nullptr, "PostDeviceRotate", __LINE__,
          "Posting device rotate with " + boxCount(boxes) + " PUK boxes", LogLevel_Debug);
      for (const v1::UserKeyBox& box : boxes.boxes()) {
        Log(ctx, nullptr, "PostDeviceRotate", __LINE__,
            "PUK box generation: " + std::to_string(box.ad().g().generation()) +
                ", receiver: " + hexEncodeUnchecked(box.receiver_key().key_bytes()),
            LogLevel_Debug);
      }
    } else {
      Log(ctx, nullptr, "PostDeviceRotate", __LINE__, "Posting device rotate with no PUK rotation",
          LogLevel_Debug);
    }
    const maker::DeviceRotateResult made =
        maker::device_rotate(ctx, GCtx(), *this, new_key, advertsOf(puk), std::nullopt);
    PutLink(request, made, request.mutable_device_rotate_link());
    setUID(request, state_->GetChainIden());
    return Send(ctx, GCtx(), *state_, made, request, &IRaradiverClient::PostDeviceRotate);
  });
}

void User::PostDeviceRename(const std::shared_ptr<Context>& ctx, const std::string& name) const {
  // A rename introduces no key, so no PUK question is asked and no boxes are made; the new name
  // goes beside the link as a preimage.
  post_with_retry_and_reload(ctx, "PostDeviceRename", [&] {
    const maker::DeviceRenameResult made =
        maker::device_rename(ctx, GCtx(), *this, name, std::nullopt);
    v1::PostDeviceRenameRequest request;
    PutLink(request, made, request.mutable_device_rename_link());
    setUID(request, state_->GetChainIden());
    *request.mutable_preimages()->mutable_device() = *made.device_name;
    return Send(ctx, GCtx(), *state_, made, request, &IRaradiverClient::PostDeviceRename);
  });
}

void User::PostPUKRotate(const std::shared_ptr<Context>& ctx) const {
  post_with_retry_and_reload(ctx, "PostPUKRotate", [&] {
    // Brings a new key without asking whether this device may. RotatePUKIfNeeded asks first; a
    // direct caller has to know the answer.
    const PUK puk = nextPUK(*state_);
    v1::PostPerUserKeyRotateRequest request;
    *request.mutable_puk_seed_boxes() = GetPUKBoxer().puk_rotate(ctx, *state_, puk);
    const maker::PUKRotateResult made =
        maker::puk_rotate(ctx, GCtx(), *this, AdvertsOf(puk), std::nullopt);
    Log(ctx, nullptr, "PostPUKRotate", __LINE__,
        "Posting PUK rotate with " + boxCount(request.puk_seed_boxes()) + " PUK boxes",
        LogLevel_Debug);
    PutLink(request, made, request.mutable_puk_rotate_link());
    setUID(request, state_->GetChainIden());
    return Send(ctx, GCtx(), *state_, made, request, &IRaradiverClient::PostPerUserKeyRotate);
  });
}

bool User::PUKRotationPending() const { return state_->GetState().puk_rotation_needed(); }

// Returns true when a rotation was posted and accepted, and false when none was due or this device
// may not bring one; a refusal by the server comes as an exception. For the own user,
// PUKRotationPending tells the two false cases apart.
bool User::RotatePUKIfNeeded(const std::shared_ptr<Context>& ctx) const {
  if (!Self() || !PUKRotationPending()) {
    Log(ctx, nullptr, "RotatePUKIfNeeded", __LINE__, "no PUK rotation needed", LogLevel_Debug);
    return false;
  }
  // Under lockdown the rotation is left to a device of its class, as the
  // chain's rules say of every link that brings a key.
  if (!state_->CanIntroduceNewPuk(deviceIDOf(GCtx()->GetJBDeviceID()),
                                  LinkType::USER_PER_USER_KEY_ROTATE, {}, false)) {
    Log(ctx, nullptr, "RotatePUKIfNeeded", __LINE__,
        "PUK rotation pending, left to a device that may bring a new key", LogLevel_Debug);
    return false;
  }
  PostPUKRotate(ctx);
  return true;
}

void User::PostSetLockdown(const std::shared_ptr<Context>& ctx, bool enable) const {
  // This test and the next guard enabling alone, so lockdown can be turned off without a backup
  // key or with a rotation pending. When both tests would fail, the missing backup key is what
  // gets reported.
  if (enable && !HasBackupKey()) {
    throw ClientException(20008,
                          "PostSetLockdown: a backup key is required when enabling lockdown mode",
                          kLockdownNeedsBackupKey);
  }
  // Once lockdown is on, this device may no longer be one that can bring a key, and
  // RotatePUKIfNeeded would then leave the pending rotation undone.
  if (enable && PUKRotationPending()) {
    throw ClientException(1,
                          "PostSetLockdown: a per-user-key rotation is pending; it must land "
                          "before lockdown mode is enabled",
                          kNotPostable);
  }
  post_with_retry_and_reload(ctx, "PostSetLockdown", [&] {
    // The maker is given no adverts, so this link cannot settle a pending rotation on its way, as
    // a revoke or an approval can.
    const maker::SetLockdownResult made =
        maker::set_lockdown(ctx, GCtx(), *this, enable, std::nullopt);
    v1::PostSetLockdownRequest request;
    PutLink(request, made, request.mutable_set_lockdown_link());
    setUID(request, GCtx()->GetUID());
    return Send(ctx, GCtx(), *state_, made, request, &IRaradiverClient::PostSetLockdown);
  });
}

}  // namespace jexobase
