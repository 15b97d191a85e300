// Meeting messages as other participants and the host's media sessions send
// them: bytes parse as each received type or not; what parses serialises to
// bytes that parse back to the same bytes, and its digest (or its refusal to
// have one) does not change on the way. The annex check never fails hard.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/identity_announcement.pb.h"
#include "client/meeting.pb.h"
#include "client/meeting_crypto.pb.h"
#include "core/proto_serialize.h"
#include "zududur/cpp/woof/annex_digest.h"
#include "zududur/cpp/woof/woof_digest.h"
#include "zududur/cpp/woof/woof_disabled_exception.h"

namespace {

using namespace jexobase;

[[noreturn]] void mismatch() { __builtin_trap(); }

template <typename M>
bool digestOf(const M& message, std::array<uint8_t, 32>& digest) {
  try {
    digest = WoofDigest(message);
    return true;
  } catch (const woof::WoofDisabledException&) {
    return false;
  }
}

template <typename M>
const M* roundTrip(const std::string& input, M& first) {
  if (!first.ParseFromString(input)) return nullptr;
  const std::string bytes = jexobase::protoSerializeDeterministic(first);
  M second;
  if (!second.ParseFromString(bytes)) mismatch();
  if (jexobase::protoSerializeDeterministic(second) != bytes) mismatch();
  std::array<uint8_t, 32> a{};
  std::array<uint8_t, 32> b{};
  const bool hashed = digestOf(first, a);
  if (digestOf(second, b) != hashed || a != b) mismatch();
  return &first;
}

template <typename M>
void check(const std::string& input) {
  M message;
  roundTrip(input, message);
}

template <typename Parent>
void checkAnnex(const Parent& parent) {
  const bool verified = annex1IsVerified(parent);
  if (parent.spare_bytes().empty() && !parent.has_annex_1() && !verified) mismatch();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  check<client::MeetingSeed>(input);                // "mk", once opened
  check<client::ParticipantKeyPackMapping>(input);  // "pkp"
  check<client::MeetingSeedMetadata>(input);        // "mkg"
  check<client::FeatureFlags>(input);               // "ff"
  check<client::MeetingLockRequest>(input);         // "ml"
  check<client::MeetingLockRejection>(input);       // "mlr"
  check<client::MeetingRejectionRequest>(input);    // "mr"
  check<client::IdentitySharingToken>(input);       // "ist"
  check<client::MeetingCryptoMessage>(input);       // media sessions

  client::ParticipantKeyPackP2 pack;
  if (roundTrip(input, pack) != nullptr) checkAnnex(pack);

  client::LPLChainLink link;
  if (roundTrip(input, link) != nullptr) {
    checkAnnex(link.state());
    for (const auto& member : link.state().left()) checkAnnex(member);
    for (const auto& member : link.state().kicked()) checkAnnex(member);
  }

  client::LPLHeartbeat heartbeat;
  if (roundTrip(input, heartbeat) != nullptr) checkAnnex(heartbeat.data());
  return 0;
}
