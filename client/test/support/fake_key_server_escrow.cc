// The escrow devices that the fake key server holds for a user, boxed for
// another user, the user's escrow admin.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/jb_device_id.h"
#include "client/device_key.pb.h"
#include "core/chain_type.h"
#include "core/link_type.h"
#include "raradiver/v1/user_links.pb.h"
#include "support/fake_key_server.h"
#include "support/forged_puk.h"
#include "support/forged_side_chains.h"
#include "support/forged_user_chain.h"
#include "zududur/cpp/curve25519_key_pair.h"
#include "zududur/cpp/signing_key_pair.h"
#include "zududur/cpp/wipers.h"

namespace jexobase::testing {
namespace {

namespace v1 = raradiver::v1;

// The seed bytes of the forged devices of the escrowing user's chain.
constexpr uint8_t kRootDevice = 0xc1;
constexpr uint8_t kRootPerUserKey = 0xc2;
constexpr uint8_t kEscrowDeviceSeed = 0xc3;
constexpr uint8_t kSealingDevice = 0xc4;
constexpr uint8_t kRootDeviceKwk = 0xc5;

// The per-user key that the stored link advertises, if it advertises one.
std::optional<v1::PerUserKey> advertisedPuk(const StoredLink& stored) {
  const auto pukOf = [&](auto inner) -> std::optional<v1::PerUserKey> {
    if (!inner.ParseFromString(stored.link.inner()) || !inner.has_puk()) return std::nullopt;
    return inner.puk();
  };
  switch (static_cast<LinkType>(stored.link.outer().type().enum_value())) {
    case LinkType::USER_ROOT:
      return pukOf(v1::InnerLinkUserRoot());
    case LinkType::USER_DEVICE_ADD:
      return pukOf(v1::InnerLinkDeviceAdd());
    case LinkType::USER_DEVICE_APPROVE:
      return pukOf(v1::InnerLinkDeviceApprove());
    case LinkType::USER_DEVICE_REVOKE:
      return pukOf(v1::InnerLinkDeviceRevoke());
    case LinkType::USER_DEVICE_ROTATE:
      return pukOf(v1::InnerLinkDeviceRotate());
    case LinkType::USER_PER_USER_KEY_ROTATE:
      return pukOf(v1::InnerLinkPerUserKeyRotate());
    case LinkType::USER_DEVICE_ADD_AND_APPROVE:
      return pukOf(v1::InnerLinkDeviceAddAndApprove());
    default:
      return std::nullopt;
  }
}

// The latest per-user key of a stored chain and its generation: each
// advertised key is the next generation.
struct LatestPuk {
  uint32_t generation = 0;
  jexobox::encryption::asymmetric::PublicKey encryption{};
};

LatestPuk latestPukOf(const std::vector<StoredLink>& chain) {
  LatestPuk latest;
  for (const StoredLink& stored : chain) {
    const std::optional<v1::PerUserKey> puk = advertisedPuk(stored);
    if (!puk) continue;
    const std::string& bytes = puk->encryption().key_bytes();
    if (bytes.size() != latest.encryption.size()) {
      throw std::logic_error("GiveEscrowDevice: a per-user key of the admin is not 34 bytes");
    }
    ++latest.generation;
    std::copy(bytes.begin(), bytes.end(), latest.encryption.begin());
  }
  return latest;
}

// The signing side of a device whose key the test holds, as the forger
// signs with it: the pair is the private key, then the typed public key.
// Every copy of its private half is wiped: it is the library's.
ForgeDevice forgeDeviceOf(const DeviceKey& key) {
  std::vector<uint8_t> bytes = key.Serialize();
  const jexobox::util::BytesWiper wipe_bytes{&bytes};
  client::DeviceKey record;
  const jexobox::util::StringWiper wipe_private{record.mutable_signing_private_key()};
  if (!record.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    throw std::logic_error("GiveEscrowDevice: the approver's key does not parse");
  }
  std::string pair;
  const jexobox::util::StringWiper wipe_pair{&pair};
  pair.reserve(record.signing_private_key().size() + record.signing_public_key().size());
  pair.append(record.signing_private_key()).append(record.signing_public_key());
  ForgeDevice device;
  if (pair.size() != device.signing.pair.size()) {
    throw std::logic_error("GiveEscrowDevice: the approver's signing pair is not whole");
  }
  std::copy(pair.begin(), pair.end(), device.signing.pair.begin());
  device.signing.kid.set_key_bytes(record.signing_public_key());
  return device;
}

}  // namespace

FakeKeyServer::EscrowDevice FakeKeyServer::GiveEscrowDevice(const std::string& uid,
                                                            const std::string& admin_uid) {
  // The forged keys are the server's, not the library's.
  const testing_util::HostSide host;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  FakeChainStorage& store = StoreChains();
  if (!store.Chain(ChainType::USER, uid).empty()) {
    throw std::logic_error("GiveEscrowDevice: " + uid + " has a chain already");
  }

  // The user's own e-mail address, which every load of the own user
  // verifies: a peer borrowing the escrow device loads its user as its own.
  const std::string address = uid + "@example.com";
  store.PutChain(ChainType::EMAIL, address, ForgeEmailChain(address, uid));
  store.AssignSideChains(uid, {"", "", address});
  UserChainForger forger(uid, 0);
  const ForgeDevice root = MakeForgeDevice(kRootDevice);
  store.AppendUserLink(uid, forger.Root(root, ForgePerUserKey(kRootPerUserKey)));
  // The user's own device posted its key-wrapping key, as every persistent
  // device does: a token of the user gets it, and no other token.
  SetKeyWrappingKey(uid, JBDeviceID(root.id).ToHexString(),
                    std::string(32, static_cast<char>(kRootDeviceKwk)));
  // The details name the address's owner change, its link 2.
  store.AppendUserLink(uid, forger.EmailChange({address}, 2));
  return addEscrowDevice(uid, admin_uid, root);
}

FakeKeyServer::EscrowDevice FakeKeyServer::GiveEscrowDevice(const std::string& uid,
                                                            const std::string& admin_uid,
                                                            const DeviceKey& approver) {
  const testing_util::HostSide host;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (StoreChains().Chain(ChainType::USER, uid).empty()) {
    throw std::logic_error("GiveEscrowDevice: " + uid + " has no chain to add to");
  }
  return addEscrowDevice(uid, admin_uid, forgeDeviceOf(approver));
}

FakeKeyServer::EscrowDevice FakeKeyServer::addEscrowDevice(const std::string& uid,
                                                           const std::string& admin_uid,
                                                           const ForgeDevice& approver) {
  const testing_util::HostSide host;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  FakeChainStorage& store = StoreChains();
  const LatestPuk admin_puk = latestPukOf(store.Chain(ChainType::USER, admin_uid));
  if (admin_puk.generation == 0) {
    throw std::logic_error("GiveEscrowDevice: the admin " + admin_uid + " has no per-user key");
  }
  const UserChainForger forger(uid, 0);
  // The escrow device's key bag names a key the box can carry whole.
  ForgeDevice escrow = MakeForgeDevice(kEscrowDeviceSeed, kEscrowDevice);
  const DeviceKey key(SigningKeyPair(escrow.signing.pair), Curve25519KeyPair::KeyGen());
  const auto encryption = key.PublicEncryptionKey();
  escrow.encryption.set_key_bytes(std::string(encryption.begin(), encryption.end()));
  ForgeEscrowAdmin admin;
  admin.id = admin_uid;
  UserLinkDraft<v1::InnerLinkDeviceAddAndApprove> draft =
      forger.AddAndApprove(approver, escrow, "escrow device", 1, std::nullopt, {}, &admin);
  draft.inner.mutable_escrow_admin_puk_generation()->set_generation(admin_puk.generation);
  const ForgedLink added = store.AppendUserLink(uid, draft);

  store.ServeEscrowBox(uid, admin_uid,
                       SealEscrowBox(key, EscrowBoxAd(added.outer.seqno().seqno()),
                                     ForgeBoxDeviceKey(kSealingDevice), admin_puk.encryption));
  RegisterDevice(uid, key.PublicSigningKey());
  return {key, escrow.id};
}

}  // namespace jexobase::testing
