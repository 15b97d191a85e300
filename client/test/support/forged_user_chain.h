#pragma once

// Forged user chains. The short one is shared by the link fuzzer and the
// writer of its seeds: a root and a device-add link signed by fixed device
// keys under one label. UserChainForger makes the links of a valid user
// chain, each under its own labels, from fixed keys, names, e-mail details
// and per-user keys, as drafts that a test may spoil before forging.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "raradiver/v1/link_envelope.pb.h"
#include "raradiver/v1/user_links.pb.h"
#include "support/chain_forge.h"

namespace jexobase::testing {

struct ForgedUserChain {
  ForgeKey first_device = ForgeDeviceKey(0x51);
  ForgeKey second_device = ForgeDeviceKey(0x52);
  ChainForge forge{ChainType::USER};
  // The accepted links, root first.
  std::vector<ForgedLink> links;
};

// The label that the fuzzer checks every signature type under.
inline constexpr const char* kForgedChainLabel = "Jexobase-2-SharedClient-Sig-DeviceAdd";

ForgedUserChain MakeForgedUserChain();
// The chain's next link, not accepted: the first device renames itself,
// under the fuzzer's label, as a link of `type` spoilt by `switches`.
ForgedLink ForgeNextRename(const ForgedUserChain& chain, const ForgeSwitches& switches = {},
                           int64_t type = 9);

// DeviceType numbers of the user chain.
inline constexpr int64_t kDesktop = 1;
inline constexpr int64_t kBackupKey = 5;
inline constexpr int64_t kEscrowDevice = 6;

// A device of a forged user chain: its signing key from a seed byte, an
// encryption KID and an id derived from the same byte.
struct ForgeDevice {
  ForgeKey signing;
  raradiver::v1::KID encryption;
  std::string id;
  int64_t type = kDesktop;

  raradiver::v1::KeyBag key_bag() const;
  raradiver::v1::DeviceID device_id() const;
};
ForgeDevice MakeForgeDevice(uint8_t seed_byte, int64_t type = kDesktop);
// The same device with fresh keys from another seed byte, as a rotation
// makes it.
ForgeDevice RotatedDevice(const ForgeDevice& device, uint8_t seed_byte);

// A per-user-key public half of fixed bytes, different for each byte: 34-byte
// encryption KIDs and a 32-byte commitment, without annex.
raradiver::v1::PerUserKey ForgePerUserKey(uint8_t b);

// Devices and per-user keys for chains longer than the seed bytes go: each
// number below 2^24 its own, none shared with a seed byte's.
ForgeDevice MakeNumberedForgeDevice(uint32_t number);
raradiver::v1::PerUserKey NumberedPerUserKey(uint32_t number);

// A user-chain link before forging: tests change its parts to make faulty
// links. Commitments are made when the draft is, so a preimage changed later
// no longer matches.
template <typename Inner>
struct UserLinkDraft {
  int64_t type = 0;
  Inner inner;
  std::vector<ForgeSig> sigs;
  raradiver::v1::LinkPreimages preimages;
};

// The account escrow admin who signs an escrow device's approvals.
struct ForgeEscrowAdmin {
  ForgeKey key = ForgeDeviceKey(0xEA);
  std::string id = "escrow-admin";
  int64_t member_type = 1;
};

class UserChainForger {
 public:
  explicit UserChainForger(std::string uid, uint32_t cloud_id = 7);

  const std::string& uid() const { return uid_; }
  ChainForge& forge() { return forge_; }
  const ChainForge& forge() const { return forge_; }

  UserLinkDraft<raradiver::v1::InnerLinkUserRoot> Root(
      const ForgeDevice& device, const raradiver::v1::PerUserKey& puk,
      const std::string& name = "laptop", uint32_t version = 1,
      const std::vector<std::string>& emails = {"user@example.com"}) const;
  UserLinkDraft<raradiver::v1::InnerLinkDeviceAdd> DeviceAdd(
      const ForgeDevice& device, const std::optional<raradiver::v1::PerUserKey>& puk,
      const std::string& name, uint32_t version = 1,
      const std::vector<const ForgeDevice*>& to_revoke = {}) const;
  UserLinkDraft<raradiver::v1::InnerLinkDeviceApprove> Approve(
      const ForgeDevice& approver, const std::optional<raradiver::v1::PerUserKey>& puk = {},
      const std::vector<const ForgeDevice*>& to_revoke = {}) const;
  // An escrow device's approval, signed by the escrow admin as well.
  UserLinkDraft<raradiver::v1::InnerLinkDeviceApprove> EscrowApprove(
      const ForgeDevice& escrow_device, const ForgeEscrowAdmin& admin) const;
  // `signer` null: a revocation as the key server writes it, without kid or
  // signature.
  UserLinkDraft<raradiver::v1::InnerLinkDeviceRevoke> Revoke(
      const ForgeDevice* signer, const std::vector<const ForgeDevice*>& to_revoke,
      const std::optional<raradiver::v1::PerUserKey>& puk = {}) const;
  UserLinkDraft<raradiver::v1::InnerLinkDeviceRotate> Rotate(
      const ForgeDevice& before, const ForgeDevice& after,
      const std::optional<raradiver::v1::PerUserKey>& puk) const;
  UserLinkDraft<raradiver::v1::InnerLinkDeviceRename> Rename(const ForgeDevice& device,
                                                             const std::string& name,
                                                             uint32_t version) const;
  UserLinkDraft<raradiver::v1::InnerLinkDeviceAddAndApprove> AddAndApprove(
      const ForgeDevice& approver, const ForgeDevice& device, const std::string& name,
      uint32_t version = 1, const std::optional<raradiver::v1::PerUserKey>& puk = {},
      const std::vector<const ForgeDevice*>& to_revoke = {},
      const ForgeEscrowAdmin* escrow_admin = nullptr) const;
  UserLinkDraft<raradiver::v1::InnerLinkPerUserKeyRotate> PukRotate(
      const ForgeDevice& device, const raradiver::v1::PerUserKey& puk) const;
  UserLinkDraft<raradiver::v1::InnerLinkSetLockdown> SetLockdown(const ForgeDevice& device,
                                                                 bool on) const;
  // Unsigned, without kid; one e-mail details record per address, naming
  // `email_seqno` of its e-mail chain.
  UserLinkDraft<raradiver::v1::InnerLinkEmailChange> EmailChange(
      const std::vector<std::string>& emails, uint64_t email_seqno = 1) const;
  // Unsigned, without kid; an empty account id makes empty details.
  UserLinkDraft<raradiver::v1::InnerLinkAccountChange> AccountChange(
      const std::string& account_id, uint64_t account_seqno = 1, int64_t addition_index = 0) const;

  // The next link of the draft; its untrusted_ctime is 1700000000 + seqno.
  template <typename Inner>
  ForgedLink Forge(const UserLinkDraft<Inner>& draft, const ForgeSwitches& switches = {}) const {
    ForgedLink forged =
        forge_.Forge(draft.type, draft.inner, draft.sigs,
                     draft.preimages.ByteSizeLong() > 0 ? &draft.preimages : nullptr, switches);
    forged.link.mutable_untrusted_ctime()->set_time(1700000000 +
                                                    static_cast<int64_t>(forge_.seqno() + 1));
    return forged;
  }
  // Forges the draft and takes it as the new tail.
  template <typename Inner>
  ForgedLink Append(const UserLinkDraft<Inner>& draft) {
    ForgedLink forged = Forge(draft);
    forge_.Accept(forged);
    return forged;
  }

 private:
  std::string uid_;
  uint32_t cloud_id_;
  ChainForge forge_{ChainType::USER};
};

// A valid three-link chain of user "fuzz-user": root, a self-added device
// with a per-user key, and its approval by the first device.
struct ForgedValidUserChain {
  UserChainForger forger{"fuzz-user"};
  ForgeDevice first = MakeForgeDevice(0x61);
  ForgeDevice second = MakeForgeDevice(0x62);
  std::vector<ForgedLink> links;
};
ForgedValidUserChain MakeForgedValidUserChain();

}  // namespace jexobase::testing
