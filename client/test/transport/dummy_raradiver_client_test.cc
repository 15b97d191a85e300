#include "transport/dummy_raradiver_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/not_implemented_in_dummy_exception.h"
#include "support/internal_error_matchers.h"

namespace jexobase {
namespace {

using testing_util::ThrowsInternalError;

TEST(DummyRaradiverClient, AccessorsReportNothingWhateverWasSet) {
  DummyRaradiverClient client;
  client.UpdateAddress("https://keys.example");
  client.UpdateAccessToken("token");
  EXPECT_EQ(client.GetAddress(), "");
  EXPECT_EQ(client.GetAccessToken(), "");
  EXPECT_EQ(client.GetCloudID(), 0);
  EXPECT_FALSE(client.IsDev());
}

TEST(DummyRaradiverClient, AttestationOperationsAnswerEmpty) {
  DummyRaradiverClient const client;
  // The main thread is allowed: the dummy never waits.
  auto ctx = Context::NewMainThreadContext(Context::NONE);
  MeetingParticipant participant;
  EXPECT_EQ(client.GetAttestation(ctx, {}).SerializeAsString(), "");
  EXPECT_EQ(client.PostSigchainIDPAttestation(ctx, participant, "isk", 1, true, 2, true, true, "a")
                .SerializeAsString(),
            "");
  EXPECT_EQ(
      client.PostIDPAttestation(ctx, participant, "isk", 2, true, true, "a").SerializeAsString(),
      "");
}

TEST(DummyRaradiverClient, ServerOperationsThrowNamingThemselves) {
  DummyRaradiverClient const client;
  IRaradiverClient const& c = client;
  auto ctx = Context::NewMainThreadContext(Context::NONE);
  jexobox::signing::PublicKey key{};
  jexobox::signing::DetachedSig sig{};
  SecretKeySeedBase kwk(jexobox::encryption::symmetric::SecretKey{});
  int64_t time = 0;
  bool flag = false;
  struct Case {
    char const* name;
    std::function<void()> call;
  };
  std::vector<Case> cases = {
      {"RevokeDeviceKey", [&] { c.RevokeDeviceKey(ctx, "d", key, key, sig, time); }},
      {"PostDeviceKey", [&] { c.PostDeviceKey(ctx, "d", key, time, sig, kwk, flag, flag); }},
      {"GetKeyWrappingKey", [&] { c.GetKeyWrappingKey(ctx, "d"); }},
      {"ServerKeys", [&] { c.ServerKeys(ctx); }},
      {"SignKeyForMeeting", [&] { c.SignKeyForMeeting(ctx, {}, sig, flag); }},
      {"SignKeyForPhoneCall", [&] { c.SignKeyForPhoneCall(ctx, {}, sig, flag); }},
      {"GetSigchain", [&] { c.GetSigchain(ctx, {}); }},
      {"GetSigchainBatch", [&] { c.GetSigchainBatch(ctx, {}); }},
      {"GetEntityInfoViaEmailBatch", [&] { c.GetEntityInfoViaEmailBatch(ctx, {}); }},
      {"GetUserContactInfo", [&] { c.GetUserContactInfo(ctx, UserID{}); }},
      {"PostUserRoot", [&] { c.PostUserRoot(ctx, {}); }},
      {"PostDeviceAdd", [&] { c.PostDeviceAdd(ctx, {}); }},
      {"PostDeviceApprove", [&] { c.PostDeviceApprove(ctx, {}); }},
      {"PostDeviceRevoke", [&] { c.PostDeviceRevoke(ctx, {}); }},
      {"PostDeviceRotate", [&] { c.PostDeviceRotate(ctx, {}); }},
      {"PostDeviceRename", [&] { c.PostDeviceRename(ctx, {}); }},
      {"PostDeviceAddAndApprove", [&] { c.PostDeviceAddAndApprove(ctx, {}); }},
      {"PostSetLockdown", [&] { c.PostSetLockdown(ctx, {}); }},
      {"PostPerUserKeyRotate", [&] { c.PostPerUserKeyRotate(ctx, {}); }},
      {"PostEvent", [&] { c.PostEvent(ctx, {}); }},
  };
  for (auto const& test : cases) {
    EXPECT_THAT(test.call, ThrowsInternalError<NotImplementedInDummyException>(
                               1, 14, std::string(test.name) + " not implemented in dummy"))
        << test.name;
  }
}

}  // namespace
}  // namespace jexobase
