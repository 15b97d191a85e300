#include "raradiver/device_key_auth.h"

#include <algorithm>
#include <vector>

#include "core/base64.h"
#include "core/client_exception.h"
#include "core/protocol_constants.h"
#include "util/ascii.h"
#include "zududur/cpp/hashes.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase {

namespace {

bool IsSignedHeader(const std::string& name) {
  return name.compare(0, XJexobasePrefix.size(), XJexobasePrefix) == 0 && name != XJexobaseAuth;
}

}  // namespace

raradiver::v1::DeviceKeyAuthWOOF MakeDeviceKeyAuthWOOF(
    const std::string& method, const std::string& path,
    const std::map<std::string, std::string>& headers,
    const std::optional<std::string>& serialized_request, int64_t time,
    const std::string& user_id) {
  raradiver::v1::DeviceKeyAuthWOOF description;
  description.set_method(method);
  description.set_path(path);

  std::vector<std::pair<std::string, const std::string*>> selected;
  for (const auto& [name, value] : headers) {
    if (IsSignedHeader(name)) selected.emplace_back(ascii::to_lower(name), &value);
  }
  // std::string compares as unsigned bytes, so a name sorts before every
  // longer name it is a prefix of. Stable: names that only differed in case
  // keep the container's order.
  std::stable_sort(selected.begin(), selected.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : selected) {
    raradiver::v1::HTTPHeader* header = description.add_headers();
    header->set_name(name);
    header->set_value(*value);
  }

  if (serialized_request.has_value()) {
    const std::array<uint8_t, 32> digest = jexobox::sha256::sha256(*serialized_request);
    description.mutable_arg_hash()->set_hash(digest.data(), digest.size());
  }
  description.mutable_time()->set_time(time);
  description.mutable_user_id()->set_uid(user_id);
  return description;
}

std::array<uint8_t, 32> DeviceKeyAuthDigest(const raradiver::v1::DeviceKeyAuthWOOF& description) {
  return WoofDigest(description);
}

raradiver::v1::DeviceKeyAuthBundle SignDeviceKeyAuth(
    const raradiver::v1::DeviceKeyAuthWOOF& description, const DeviceKey& device_key) {
  const jexobox::signing::DetachedSig sig =
      device_key.Sign(CtxSharedClientSigDeviceKeyAuthBundle, DeviceKeyAuthDigest(description));
  const jexobox::signing::PublicKey public_key = device_key.PublicSigningKey();

  raradiver::v1::DeviceKeyAuthBundle bundle;
  bundle.mutable_device_key()->set_key(public_key.data(), public_key.size());
  if (description.has_time()) *bundle.mutable_time() = description.time();
  bundle.mutable_sig()->set_sig(sig.data(), sig.size());
  if (description.has_user_id()) *bundle.mutable_user_id() = description.user_id();
  return bundle;
}

std::string EncodeDeviceAuthToken(const raradiver::v1::DeviceKeyAuthBundle& bundle) {
  std::string wire;
  if (!bundle.SerializeToString(&wire)) {
    throw ClientException(1, "SerializeToString failed", EXT_CODE_PROTOBUF_SERIALIZE);
  }
  return base64::encode_url(wire);
}

}  // namespace jexobase
