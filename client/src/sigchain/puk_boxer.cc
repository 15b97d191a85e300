#include "sigchain/puk_boxer.h"

#include <string>

#include "core/client_exception.h"
#include "core/context.h"
#include "runtime/global_context.h"
#include "sigchain/user_sigchain_state.h"
#include "zududur/cpp/size_checks.h"

namespace jexobase {
namespace {

using jexobox::encryption::asymmetric::PublicKey;

constexpr auto kLockdownBox = static_cast<InternalErrorExtendedCode>(119);
constexpr auto kGenerationNotAvailable = static_cast<InternalErrorExtendedCode>(123);

// The device's encryption key as the chain holds it; any other length than
// an encoded X25519 public key's is refused.
PublicKey receiverKeyOf(const client::UserSigchainDeviceEntry& entry) {
  PublicKey key;
  jexobox::util::check_length_and_copy(key, entry.keys().encryption().key_bytes(),
                                       "from_string: PublicKey k");
  return key;
}

bool isExcluded(const PUKBoxer::DeviceIDSet& excluded,
                const client::UserSigchainDeviceEntry& entry) {
  return excluded.count(JBDeviceID(entry.device_id().device_id())) > 0;
}

void appendBox(PUKBoxer::Boxes& boxes, const PUK& puk, const DeviceKey& sender,
               const PublicKey& receiver) {
  *boxes.add_boxes() = puk.BoxForDevice(sender, receiver);
}

}  // namespace

PUKBoxer::PUKBoxer(GlobalContext* gctx)
    : Contextified(gctx), LabelingLogger(Contextified::GetLog(), "PUKBoxer") {}

PUKBoxer::Boxes PUKBoxer::root(const std::shared_ptr<Context>& ctx, const PUK& puk) const {
  const DeviceKey own = ctx->GetDeviceKey();
  Boxes boxes;
  appendBox(boxes, puk, own, own.PublicEncryptionKey());
  return boxes;
}

PUKBoxer::Boxes PUKBoxer::device_add(const std::shared_ptr<Context>& /*ctx*/,
                                     const user_sigchain::State& state, const DeviceKey& device_key,
                                     const PUK& puk, const DeviceIDSet& excluded) const {
  Boxes boxes;
  puk_box_helper(state, GCtx()->GetJBDeviceID(), device_key, puk, excluded, false, boxes);
  return boxes;
}

PUKBoxer::Boxes PUKBoxer::puk_rotate(const std::shared_ptr<Context>& ctx,
                                     const user_sigchain::State& state, const PUK& puk) const {
  Boxes boxes;
  puk_box_helper(state, GCtx()->GetJBDeviceID(), ctx->GetDeviceKey(), puk, {}, false, boxes);
  return boxes;
}

PUKBoxer::Boxes PUKBoxer::device_revoke(const std::shared_ptr<Context>& ctx,
                                        const user_sigchain::State& state,
                                        const std::optional<PUK>& puk,
                                        const DeviceIDSet& revoked) const {
  Boxes boxes;
  if (puk) {
    puk_box_helper(state, GCtx()->GetJBDeviceID(), ctx->GetDeviceKey(), *puk, revoked, false,
                   boxes);
  }
  return boxes;
}

PUKBoxer::Boxes PUKBoxer::device_rotate(const std::shared_ptr<Context>& /*ctx*/,
                                        const user_sigchain::State& state, const PUK& puk,
                                        const DeviceKey& new_key) const {
  const JBDeviceID own = GCtx()->GetJBDeviceID();
  Boxes boxes;
  // The own device's entry still holds its old key: it gets nothing here.
  puk_box_helper(state, own, new_key, puk, {own}, false, boxes);
  appendBox(boxes, puk, new_key, new_key.PublicEncryptionKey());
  device_rotate_helper(state, new_key, boxes);
  return boxes;
}

PUKBoxer::Boxes PUKBoxer::device_approve(const std::shared_ptr<Context>& /*ctx*/,
                                         const user_sigchain::State& state,
                                         const JBDeviceID& approver_id,
                                         const DeviceKey& approver_key,
                                         const std::optional<PUK>& puk,
                                         const DeviceIDSet& excluded) const {
  Boxes boxes;
  if (puk) puk_box_helper(state, approver_id, approver_key, *puk, excluded, true, boxes);
  device_approve_helper(state, approver_id, approver_key, std::nullopt, excluded, boxes);
  return boxes;
}

PUKBoxer::Boxes PUKBoxer::device_add_and_approve(const std::shared_ptr<Context>& ctx,
                                                 const user_sigchain::State& state,
                                                 const DeviceKey& new_device_key,
                                                 const std::optional<PUK>& puk,
                                                 const DeviceIDSet& excluded) const {
  const JBDeviceID own_id = GCtx()->GetJBDeviceID();
  const DeviceKey own_key = ctx->GetDeviceKey();
  Boxes boxes;
  if (puk) {
    puk_box_helper(state, own_id, own_key, *puk, excluded, true, boxes);
    appendBox(boxes, *puk, own_key, new_device_key.PublicEncryptionKey());
  }
  device_approve_helper(state, own_id, own_key, new_device_key, excluded, boxes);
  return boxes;
}

void PUKBoxer::puk_box_helper(const user_sigchain::State& state, const JBDeviceID& self,
                              const DeviceKey& sender, const PUK& puk, const DeviceIDSet& excluded,
                              bool all_active, Boxes& boxes) const {
  std::vector<PublicKey> receivers;
  for (const auto& [seqno, entry] : state.GetDevices()) {
    const bool selected = (all_active && entry.active()) || state.ShouldHaveLatestPUK(entry);
    if (!selected || isExcluded(excluded, entry)) continue;
    receivers.push_back(receiverKeyOf(entry));
  }

  const PublicKey sender_key = sender.PublicEncryptionKey();
  bool sender_covered = false;
  for (const PublicKey& receiver : receivers) {
    appendBox(boxes, puk, sender, receiver);
    if (!sender_covered) sender_covered = receiver == sender_key;
  }
  if (sender_covered || excluded.count(self) > 0) return;
  // In lockdown mode every seed holder must be on the chain with the key it
  // is boxed to.
  if (state.IsLockdownEnabled()) {
    throw ClientException(
        1, "Programming error: In lockdown mode, we shouldn't box for a device not in the sigchain",
        kLockdownBox);
  }
  // The sender is not, or not yet, on the chain with this key.
  appendBox(boxes, puk, sender, sender_key);
}

void PUKBoxer::device_rotate_helper(const user_sigchain::State& state, const DeviceKey& new_key,
                                    Boxes& boxes) const {
  const PublicKey receiver = new_key.PublicEncryptionKey();
  for (const PUK& old : state.GetAccessiblePUKs(GCtx()->GetJBDeviceID(), false)) {
    appendBox(boxes, old, new_key, receiver);
  }
}

void PUKBoxer::device_approve_helper(const user_sigchain::State& state,
                                     const JBDeviceID& approver_id, const DeviceKey& approver_key,
                                     const std::optional<DeviceKey>& extra,
                                     const DeviceIDSet& excluded, Boxes& boxes) const {
  const uint64_t approver_class = state.approval_class(
      state.find_device_by_id(approver_id, user_sigchain::ShouldAllowRevoked::kRefuse).second);
  const std::vector<PUK> generations = state.GetAccessiblePUKs(approver_id, false);

  for (const auto& [seqno, entry] : state.GetDevices()) {
    const uint64_t device_class = state.approval_class(entry);
    if (!entry.active() || isExcluded(excluded, entry) || device_class <= approver_class) continue;
    const PublicKey receiver = receiverKeyOf(entry);
    // The device gains exactly the generations introduced before its own
    // approval class.
    for (const PUK& puk : generations) {
      const uint32_t generation = puk.Generation().generation();
      const std::optional<PUKPublicHalf> half = state.GetPUKPublicHalf(generation);
      if (!half) {
        throw ClientException(1,
                              "device_approve_helper: puk generation" + std::to_string(generation) +
                                  " unexpectedly not available.",
                              kGenerationNotAvailable);
      }
      if (half->GetSeqno() >= device_class) break;
      appendBox(boxes, puk, approver_key, receiver);
    }
  }

  if (!extra) return;
  const PublicKey extra_key = extra->PublicEncryptionKey();
  for (const PUK& puk : generations) appendBox(boxes, puk, approver_key, extra_key);
}

}  // namespace jexobase
