#include "sigchain/escrow_device_box.h"

#include <gsl/util>
#include <optional>
#include <string>
#include <vector>

#include "core/client_exception.h"
#include "core/labeling_logger.h"
#include "core/proto_at.h"
#include "core/protocol_constants.h"
#include "runtime/global_context.h"
#include "sigchain/device_entry_key.h"
#include "sigchain/i_user_loader.h"
#include "sigchain/load_user_arg.h"
#include "sigchain/user.h"
#include "sigchain/user_sigchain_state.h"
#include "zududur/cpp/device_key.h"
#include "zududur/cpp/size_checks.h"
#include "zududur/cpp/symmetric.h"
#include "zududur/cpp/wipers.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase {
namespace {

using jexobox::encryption::asymmetric::PublicKey;

constexpr int64_t kEscrowBoxVersion = 1;

[[noreturn]] void refuse(const std::string& text, int ext = 120) {
  throw ClientException(1, "validateFetchedUser: " + text,
                        static_cast<InternalErrorExtendedCode>(ext));
}

// Whether `key` is the device's own.
bool isKeyOf(const std::optional<DeviceKey>& key, const client::UserSigchainDeviceEntry& device) {
  return key && IsKeyOfDevice(*key, device);
}

std::optional<DeviceKey> parseOrNothing(const std::vector<uint8_t>& serialized) {
  try {
    return DeviceKey::Parse(serialized);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

void unbox_escrow_device_box(const std::shared_ptr<Context>& ctx, IUserLoader& loader,
                             const GlobalContext* gctx, LabelingLogger& log,
                             user_sigchain::State& state, const raradiver::v1::UserKeyBox& box) {
  const client::UserChainState& chain = state.GetState();
  const uint64_t tail_seqno = state.GetSeqno();
  if (box.has_ad()) refuse("Got box that claims to be both escrow box and PUK box");
  if (chain.escrow_device_seqno().seqno() != tail_seqno) {
    refuse("Got escrow box with wrong device seqno");
  }
  if (chain.user_id().uid() == gctx->GetUID()) refuse("Got escrow box when loading self");
  if (box.escrow_ad().v().version() != kEscrowBoxVersion) refuse("Unsupported escrow box version");
  const client::UserSigchainDeviceEntry entry =
      ProtoAt(chain.devices(), tail_seqno, "device of escrow box");

  const uint32_t generation = entry.escrow_admin_puk_generation().generation();
  const std::shared_ptr<const User> admin =
      loader.LoadUser(ctx, LoadUserArg(gctx->GetUID()).SetNeedKeyGeneration(generation));
  PublicKey sender;
  jexobox::util::check_length_and_copy(sender, box.sender_key().key_bytes(),
                                       "from_string: PublicKey k");
  const std::optional<PUK> puk = admin->GetPUKWithSeed(generation);
  if (!puk) {
    refuse(
        "Failed to get PUK needed to unbox escrow device (gen=" + std::to_string(generation) + ")",
        123);
  }
  const std::string& ciphertext = box.ciphertext().ciphertext_bytes();
  std::vector<uint8_t> plaintext = jexobox::encryption::symmetric::decrypt(
      puk->DiffieHellmanExchange(sender), CtxClientADEscrowDevice, WoofDigest(box.escrow_ad()),
      std::vector<uint8_t>(ciphertext.begin(), ciphertext.end()));
  const auto wipe =
      gsl::finally([&plaintext] { jexobox::util::wipe_bytes(plaintext.data(), plaintext.size()); });

  // Any sealer could have chosen the key: it must be the escrow device's.
  if (!isKeyOf(parseOrNothing(plaintext), entry)) {
    refuse("Escrowed device key does not match the escrow device");
  }

  state.putEscrowDeviceKey(tail_seqno, plaintext);
  log.Log(ctx, nullptr, "validateFetchedUser", __LINE__,
          "unboxed escrow device at seqno: " + std::to_string(tail_seqno), LogLevel_Debug);
}

void carry_over_escrowed_keys(const user_sigchain::State& previous, user_sigchain::State& state) {
  const client::UserChainState& chain = state.GetState();
  for (const auto& [seqno, bytes] : previous.GetState().escrow_device_keys()) {
    const auto device = chain.devices().find(seqno);
    if (chain.escrow_device_keys().count(seqno) != 0 || device == chain.devices().end() ||
        !user_sigchain::is_escrow_device(device->second)) {
      continue;
    }
    std::vector<uint8_t> serialized(bytes.begin(), bytes.end());
    const jexobox::util::BytesWiper wipe{&serialized};
    if (isKeyOf(parseOrNothing(serialized), device->second)) {
      state.putEscrowDeviceKey(seqno, serialized);
    }
  }
}

}  // namespace jexobase
