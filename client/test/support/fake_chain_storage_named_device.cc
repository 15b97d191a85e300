// The boxes that a full fetch naming a device's signing key is served.

#include <optional>
#include <string>
#include <vector>

#include "core/link_type.h"
#include "raradiver/v1/user_links.pb.h"
#include "support/fake_chain_storage.h"

namespace jexobase::testing {
namespace {

namespace v1 = raradiver::v1;

// The key bag that the stored link introduces, if it introduces one.
std::optional<v1::KeyBag> introducedKeyBag(const StoredLink& stored) {
  const auto bagOf = [&](auto inner) -> std::optional<v1::KeyBag> {
    if (!inner.ParseFromString(stored.link.inner())) return std::nullopt;
    if constexpr (requires { inner.new_key_bag(); }) {
      return inner.new_key_bag();
    } else {
      return inner.key_bag();
    }
  };
  switch (static_cast<LinkType>(stored.link.outer().type().enum_value())) {
    case LinkType::USER_ROOT:
      return bagOf(v1::InnerLinkUserRoot());
    case LinkType::USER_DEVICE_ADD:
      return bagOf(v1::InnerLinkDeviceAdd());
    case LinkType::USER_DEVICE_ADD_AND_APPROVE:
      return bagOf(v1::InnerLinkDeviceAddAndApprove());
    case LinkType::USER_DEVICE_ROTATE:
      return bagOf(v1::InnerLinkDeviceRotate());
    default:
      return std::nullopt;
  }
}

}  // namespace

void FakeChainStorage::appendNamedDeviceBoxes(const std::string& uid,
                                              const std::vector<v1::SigchainRequestArg>& args,
                                              const std::string& requester,
                                              v1::GetSigchainResponse& response) const {
  // With every posted box served already, the named device's are among them.
  if (requester != uid || switches_.serve_posted_boxes) return;
  std::optional<std::string> signing;
  for (const v1::SigchainRequestArg& arg : args) {
    if (static_cast<ChainType>(arg.chain_type().enum_value()) == ChainType::USER &&
        arg.has_device_signing_key()) {
      signing = arg.device_signing_key().key_bytes();
    }
  }
  if (!signing) return;
  const std::vector<StoredLink>& chain = chains_.at(ChainKey(ChainType::USER, uid));
  std::optional<std::string> encryption;
  for (const StoredLink& stored : chain) {
    const std::optional<v1::KeyBag> bag = introducedKeyBag(stored);
    if (bag && bag->signing().key_bytes() == *signing) encryption = bag->encryption().key_bytes();
  }
  if (!encryption) return;
  for (const StoredLink& stored : chain) {
    for (const v1::UserKeyBox& box : stored.boxes.boxes()) {
      if (box.has_ad() && box.receiver_key().key_bytes() == *encryption) {
        *response.add_puk_seeds() = box;
      }
    }
  }
}

}  // namespace jexobase::testing
