#pragma once

#include <memory>
#include <optional>
#include <unordered_set>

#include "api/jb_device_id.h"
#include "core/labeling_logger.h"
#include "raradiver/v1/key_boxes.pb.h"
#include "runtime/contextified.h"
#include "sigchain/puk.h"
#include "zududur/cpp/device_key.h"

namespace jexobase {

class Context;
class GlobalContext;

namespace user_sigchain {
class State;
}

// Decides, for each kind of user-chain link, which per-user-key generations
// are sealed to which device encryption keys, and seals them. Seeds go only
// to the encryption keys of devices on the verified chain state it is given
// (the chain before the link) and to keys this device holds: its own, the
// new key of a rotation, the key of a device it adds. It signs, posts and
// stores nothing and keeps nothing between calls; on any failure no boxes
// are returned.
class PUKBoxer : public Contextified, public LabelingLogger {
 public:
  using Boxes = raradiver::v1::PerUserKeySeedBoxes;
  using DeviceIDSet = std::unordered_set<JBDeviceID>;

  // Logs through the context's logger, which must be set.
  explicit PUKBoxer(GlobalContext* gctx);

  // The first generation, from the context's device key to itself.
  Boxes root(const std::shared_ptr<Context>& ctx, const PUK& puk) const;
  // `device_key` is the key of the device being added, which is this one.
  Boxes device_add(const std::shared_ptr<Context>& ctx, const user_sigchain::State& state,
                   const DeviceKey& device_key, const PUK& puk, const DeviceIDSet& excluded) const;
  Boxes puk_rotate(const std::shared_ptr<Context>& ctx, const user_sigchain::State& state,
                   const PUK& puk) const;
  // Without a new generation nothing is boxed.
  Boxes device_revoke(const std::shared_ptr<Context>& ctx, const user_sigchain::State& state,
                      const std::optional<PUK>& puk, const DeviceIDSet& revoked) const;
  // The new generation and every generation this device could open, all for
  // its new key; nothing for its old key.
  Boxes device_rotate(const std::shared_ptr<Context>& ctx, const user_sigchain::State& state,
                      const PUK& puk, const DeviceKey& new_key) const;
  // `approver_id` and `approver_key` are the signing device of the approval:
  // this device, or another device of the chain whose key the caller holds.
  Boxes device_approve(const std::shared_ptr<Context>& ctx, const user_sigchain::State& state,
                       const JBDeviceID& approver_id, const DeviceKey& approver_key,
                       const std::optional<PUK>& puk, const DeviceIDSet& excluded) const;
  // `new_device_key` is the key of a backup-key or escrow device this device
  // adds and approves in one link.
  Boxes device_add_and_approve(const std::shared_ptr<Context>& ctx,
                               const user_sigchain::State& state, const DeviceKey& new_device_key,
                               const std::optional<PUK>& puk, const DeviceIDSet& excluded) const;

 private:
  // Seals `puk` to the latest-holders of `state` (every active device too
  // when `all_active`), passing over `excluded`, and to the sender's own key
  // when that is not among them and `self` is not excluded.
  void puk_box_helper(const user_sigchain::State& state, const JBDeviceID& self,
                      const DeviceKey& sender, const PUK& puk, const DeviceIDSet& excluded,
                      bool all_active, Boxes& boxes) const;
  // Every generation this device can open, from `new_key` to itself.
  void device_rotate_helper(const user_sigchain::State& state, const DeviceKey& new_key,
                            Boxes& boxes) const;
  // Gives each active, non-excluded device of a higher approval class than
  // the approver the approver's generations introduced before that class,
  // and `extra` all of them.
  void device_approve_helper(const user_sigchain::State& state, const JBDeviceID& approver_id,
                             const DeviceKey& approver_key, const std::optional<DeviceKey>& extra,
                             const DeviceIDSet& excluded, Boxes& boxes) const;
};

}  // namespace jexobase
