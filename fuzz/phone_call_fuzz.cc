// A phone call's user messages as the partner's device sends them: whatever
// the bytes, a call that holds its own key pack ends each message with a
// library or toolkit error or handles it; keys reach the host only as two
// 32-byte values, and only for a partner pack that verified.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error_desc.h"
#include "core/error_or_result.h"
#include "core/internal_error.h"
#include "phone/call.h"
#include "phone/phone.pb.h"
#include "support/fake_server_keys.h"
#include "support/phone_test_context.h"
#include "support/recording_jexo_phone_app.h"
#include "support/test_server_key.h"
#include "zududur/cpp/crypto_exception.h"

namespace {

using namespace jexobase;

// The key server and the partner that the seed packs were signed for.
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kKeyStart = 1'700'000'000 * kSecond;
constexpr int64_t kKeyEnd = kKeyStart + 3600 * kSecond;
const char kSession[] = "s1";
const char kPartnerUser[] = "callee-user";
const char kPartnerDevice[] = "callee-hw";

// False when the call refused the message with the library's or the
// toolkit's error; any other error escapes and ends the run.
template <typename Operation>
bool handled(Operation operation) {
  try {
    operation();
    return true;
  } catch (const InternalError&) {
    return false;
  } catch (const jexobox::CryptoException&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ::phone::SendUserMessagePayload payload;
  if (!payload.ParseFromArray(data, static_cast<int>(size))) return 0;

  static const testing::TestServerKey server_key(7);
  testing::PhoneTestContext side("caller-user", "caller-hw");
  auto server_keys = std::make_unique<testing::FakeServerKeys>();
  server_keys->AddKey(server_key, kKeyStart, kKeyEnd);
  side.gctx.setServerKeys(std::move(server_keys));
  jexobase::phone::Call call(
      &side.gctx, jexobase::phone::Participant(UserID("caller-user"), "caller-hw"),
      jexobase::phone::Participant(UserID(kPartnerUser), kPartnerDevice), kSession, true);
  const auto ctx = side.MainCtx();
  // The own pack is never checked by the call itself.
  call.OnSendPKPResult(
      ctx, ErrorOrResult<::phone::ParticipantKeyPack, ErrorDesc>(::phone::ParticipantKeyPack()));

  const bool first = handled([&] { call.OnRecvUserMessage(ctx, payload); });
  if (payload.has_pkp() && first && !call.get_partner().get_pkp()) __builtin_trap();
  // The same message again, then an acknowledgement: a verified pack gives
  // keys now.
  handled([&] { call.OnRecvUserMessage(ctx, payload); });
  ::phone::SendUserMessagePayload ack;
  ack.mutable_ack_pkp()->set_acked(true);
  handled([&] { call.OnRecvUserMessage(ctx, ack); });
  handled([&] { call.GetCallerSecurityCode(ctx); });

  for (const auto& established : side.app.log().Calls("OnCallKeyEstablished")) {
    const auto& keys = established.As<testing::CallKeys>();
    if (keys.encryption_key.size() != 32 || keys.decryption_key.size() != 32) __builtin_trap();
  }
  return 0;
}
