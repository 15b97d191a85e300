// The per-user-key generations, their seeds and the escrow device.

#include <gsl/util>
#include <vector>

#include "core/client_exception.h"
#include "core/proto_at.h"
#include "sigchain/user_sigchain_state.h"
#include "zududur/cpp/key_types.h"

namespace jexobase::user_sigchain {
namespace {

constexpr auto kKeyNotAvailable = static_cast<InternalErrorExtendedCode>(123);

}  // namespace

int State::GetNumPUKs() const { return state_.puks_size(); }

uint32_t State::GetNextPUKGeneration() const { return static_cast<uint32_t>(GetNumPUKs()) + 1; }

std::vector<PUKPublicHalf> State::GetPUKs() const {
  writeIndexAnswers();
  std::vector<PUKPublicHalf> halves;
  halves.reserve(state_.puks_size());
  for (int i = 0; i < state_.puks_size(); ++i) {
    halves.emplace_back(static_cast<uint32_t>(i) + 1, state_.puks(i));
  }
  return halves;
}

std::optional<PUKPublicHalf> State::GetLatestPUKPublicHalf() const {
  return GetPUKPublicHalf(static_cast<uint32_t>(GetNumPUKs()));
}

std::optional<PUKPublicHalf> State::GetPUKPublicHalf(uint32_t generation) const {
  // Generations start at 1; there is no record of generation 0.
  if (generation == 0 || generation > static_cast<uint32_t>(GetNumPUKs())) return std::nullopt;
  writeIndexAnswers();
  return PUKPublicHalf(generation, state_.puks(static_cast<int>(generation) - 1));
}

std::set<uint32_t> State::GetPUKWithSeedGenerations() const {
  std::set<uint32_t> generations;
  for (const auto& [generation, secret] : state_.puk_secrets()) generations.insert(generation);
  return generations;
}

std::optional<PUK> State::GetPUKWithSeed(uint32_t generation) const {
  const auto it = state_.puk_secrets().find(generation);
  if (it == state_.puk_secrets().end()) return std::nullopt;
  return PUK(it->second);
}

std::optional<PUKPublicHalf> State::GetEarliestAccessiblePUK(uint64_t seqno) const {
  for (PUKPublicHalf& half : GetPUKs()) {
    if (half.GetLatestSeqnoWithAccess() >= seqno) return std::move(half);
  }
  return std::nullopt;
}

std::vector<PUK> State::GetAccessiblePUKs(const JBDeviceID& id, bool allow_revoked) const {
  const uint64_t device_class =
      approval_class(find_device_by_id(id, allow_revoked ? ShouldAllowRevoked::kAllow
                                                         : ShouldAllowRevoked::kRefuse)
                         .second);
  std::vector<PUK> puks;
  for (int i = 0; i < state_.puks_size(); ++i) {
    // Generations introduced before the device's approval stay closed to it.
    if (state_.puks(i).seqno().seqno() < device_class) continue;
    const uint32_t generation = static_cast<uint32_t>(i) + 1;
    std::optional<PUK> puk = GetPUKWithSeed(generation);
    if (!puk) {
      throw ClientException(2,
                            "GetAccessiblePUKs: missing PUK gen=" + std::to_string(generation) +
                                ", expected it to be accessible",
                            kKeyNotAvailable);
    }
    puks.push_back(std::move(*puk));
  }
  return puks;
}

std::optional<client::UserSigchainDeviceEntry> State::GetActiveEscrowDevice() const {
  const uint64_t seqno = state_.escrow_device_seqno().seqno();
  if (seqno == 0) return std::nullopt;
  return ProtoAt(state_.devices(), seqno, "GetActiveEscrowDevice");
}

DeviceKey State::GetEscrowDeviceKey(uint64_t seqno) const {
  std::string reason;
  try {
    const std::string& bytes = ProtoAt(state_.escrow_device_keys(), seqno, "GetEscrowDeviceKey");
    std::vector<uint8_t> raw(bytes.begin(), bytes.end());
    const auto wipe = gsl::finally([&raw] { jexobox::util::wipe_bytes(raw.data(), raw.size()); });
    return DeviceKey::Parse(raw);
  } catch (const InternalError& e) {
    reason = e.get_error_msg();
  } catch (const std::exception& e) {
    reason = e.what();
  }
  throw ClientException(1, "GetEscrowDeviceKey: Escrow device key is not available: " + reason,
                        kKeyNotAvailable);
}

}  // namespace jexobase::user_sigchain
