#include "sigchain/load_user_arg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/client_exception.h"
#include "support/internal_error_matchers.h"

namespace jexobase {
namespace {

using raradiver::v1::SigchainToken;
using testing_util::ThrowsInternalError;

const std::string kDefaultText =
    "uid: u1, email: , freshness_ms: 172800000, stale_ok: 0, no_network: 0, from_scratch: 0, "
    "need_key_generation: 0, sigchain_access_token.v.size(): 0, sigchain_access_token.type(): JAK";

// Every field of the message set to a value other than its default.
LoadUserArg EveryField() {
  client::LoadUserArg message;
  message.set_email_to_verify("carol@host");
  const LoadUserArg arg = LoadUserArg(message)
                              .SetUID(UserID("u9"))
                              .SetFreshness(1234)
                              .SetStaleOK(true)
                              .SetNoNetwork(true)
                              .SetFromScratch(true)
                              .SetNeedAllChainsAndPreimages()
                              .SetEscrowForceLatest(true)
                              .SetForceSigchainTokenUse(true)
                              .SetNeedKeyGeneration(7)
                              .SetNeedSigningID(JBDeviceID(std::string("\x00\xff\x10", 3)))
                              .SetMeetingUserID(MeetingUserID{0, 1, 0});
  client::IdentitySharingToken ist;
  ist.mutable_id_visibility()->set_share_attestation(true);
  ist.set_tag("\x01\xab");
  return LoadUserArg(arg).SetMeetingIST(ist);
}

// Every getter, so that two requests that agree here agree field for field.
void ExpectSameRequest(const LoadUserArg& a, const LoadUserArg& b) {
  EXPECT_EQ(a.GetUID(), b.GetUID());
  EXPECT_EQ(a.GetEmailToVerify(), b.GetEmailToVerify());
  EXPECT_EQ(a.Freshness(), b.Freshness());
  EXPECT_EQ(a.StaleOK(), b.StaleOK());
  EXPECT_EQ(a.NoNetwork(), b.NoNetwork());
  EXPECT_EQ(a.FromScratch(), b.FromScratch());
  EXPECT_EQ(a.ForceSigchainTokenUse(), b.ForceSigchainTokenUse());
  EXPECT_EQ(a.NeedEmail(), b.NeedEmail());
  EXPECT_EQ(a.NeedAccount(), b.NeedAccount());
  EXPECT_EQ(a.NeedADN(), b.NeedADN());
  EXPECT_EQ(a.NeedIDP(), b.NeedIDP());
  EXPECT_EQ(a.GetEscrowForceLatest(), b.GetEscrowForceLatest());
  EXPECT_EQ(a.NeedKeyGeneration(), b.NeedKeyGeneration());
  EXPECT_EQ(a.NeedSigningID(), b.NeedSigningID());
  EXPECT_EQ(a.GetSigchainToken().SerializeAsString(), b.GetSigchainToken().SerializeAsString());
  EXPECT_EQ(a.GetIdentityVisibility().SerializeAsString(),
            b.GetIdentityVisibility().SerializeAsString());
  EXPECT_EQ(a.GetMeetingUserID(), b.GetMeetingUserID());
  EXPECT_EQ(a.to_string(), b.to_string());
  EXPECT_EQ(a.ToIPCRequestArg().SerializeAsString(), b.ToIPCRequestArg().SerializeAsString());
}

TEST(LoadUserArgTest, UserIdAloneHasTheDefaultFreshnessAndNothingElse) {
  const LoadUserArg arg(UserID("u1"));
  EXPECT_EQ(arg.to_string(), kDefaultText);
  EXPECT_TRUE(arg.HasUID());
  EXPECT_FALSE(arg.HasEmailToVerify() || arg.StaleOK() || arg.NoNetwork() || arg.FromScratch() ||
               arg.NeedEmail() || arg.NeedAccountImplied() || arg.GetEscrowForceLatest() ||
               arg.ForceSigchainTokenUse() || arg.HasSigchainToken());
  EXPECT_TRUE(arg.NeedSigningID().empty());
  EXPECT_TRUE(arg.GetMeetingUserID().empty());
  // Only the user id and the freshness are on the wire.
  const auto message = arg.ToIPCRequestArg();
  EXPECT_EQ(message.SerializeAsString(), std::string("\x0a\x02u1\x88\x01\x80\xf0\xb2\x52", 10));
  EXPECT_FALSE(LoadUserArg(UserID("")).HasUID());
}

TEST(LoadUserArgTest, TextShowsTheNormalisedAddressFlagsGenerationAndToken) {
  LoadUserArg arg(UserID("u2"), NormalizedJxmailAddress(" Bob+x@Host "),
                  KeyFindOptions().SetAccessToken("tok").SetNeedKeyGeneration(3));
  arg.SetStaleOK(true);
  arg.SetFromScratch(true);
  EXPECT_EQ(arg.to_string(),
            "uid: u2, email: bob@host, freshness_ms: 172800000, stale_ok: 1, no_network: 0, "
            "from_scratch: 1, need_key_generation: 3, sigchain_access_token.v.size(): 3, "
            "sigchain_access_token.type(): EMAIL_RECIPIENT_TOKEN");
}

TEST(LoadUserArgTest, MalformedStoredAddressMakesTheAddressAndTextThrow) {
  client::LoadUserArg message;
  message.set_uid("u1");
  message.set_email_to_verify("alice");
  const LoadUserArg arg(message);
  EXPECT_TRUE(arg.HasEmailToVerify());
  const auto refused =
      ThrowsInternalError<ClientException>(12001, 0, "email: alice must contain exactly one @");
  EXPECT_THAT([&] { arg.to_string(); }, refused);
  EXPECT_THAT([&] { arg.GetEmailToVerify(); }, refused);

  // A stored address that needs normalising is normalised again on reading.
  message.set_email_to_verify(" Dave+1@HOST");
  EXPECT_EQ(LoadUserArg(message).GetEmailToVerify().ToString(), "dave@host");
}

TEST(LoadUserArgTest, EmailLookupStoresEveryOptionEvenWhenEmpty) {
  const LoadUserArg arg(UserID("u3"), NormalizedJxmailAddress("Eve@Host"),
                        KeyFindOptions().SetForceLatest());
  EXPECT_EQ(arg.Freshness(), 0);
  EXPECT_TRUE(arg.NeedEmail() && arg.NeedAccount());
  EXPECT_FALSE(arg.NeedADN() || arg.NeedIDP());
  // The empty recipient token is present but does not count as a token.
  EXPECT_FALSE(arg.HasSigchainToken());
  const auto message = arg.ToIPCRequestArg();
  EXPECT_EQ(message.email_to_verify(), "eve@host");
  ASSERT_TRUE(message.has_sigchain_access_token());
  EXPECT_TRUE(message.sigchain_access_token().has_token());
  EXPECT_EQ(message.sigchain_access_token().type(), SigchainToken::EMAIL_RECIPIENT_TOKEN);
  EXPECT_TRUE(message.has_freshness());
  EXPECT_TRUE(message.need_key_generation().has_generation());
  EXPECT_TRUE(message.need_signing_id().has_device_id());

  const auto found = LoadUserArg(UserID("u3"), NormalizedJxmailAddress("eve@host"),
                                 KeyFindOptions()
                                     .SetFreshness(std::chrono::milliseconds(99))
                                     .SetNeedKeyGeneration(5)
                                     .SetNeedSigningID(JBDeviceID("dev")));
  EXPECT_EQ(found.Freshness(), 99);
  EXPECT_EQ(found.NeedKeyGeneration(), 5u);
  EXPECT_EQ(found.NeedSigningID(), JBDeviceID("dev"));
}

TEST(LoadUserArgTest, ParticipantGivesItsUserAndMeetingUserId) {
  MeetingParticipant participant;
  participant.meeting_user_id = MeetingUserID{0, 7, 0};
  const ParticipantInfoUser user(UserID("u4"), participant, "", "", JBDeviceID(), {}, {});
  const LoadUserArg arg(user);
  EXPECT_EQ(arg.GetUID(), UserID("u4"));
  EXPECT_EQ(arg.Freshness(), LoadUserArg::kDefaultFreshnessMs);
  EXPECT_EQ(arg.GetMeetingUserID(), (MeetingUserID{0, 7, 0}));
}

TEST(LoadUserArgTest, IpcFormRoundTripsFieldForField) {
  const LoadUserArg sent = EveryField();
  const auto m = sent.ToIPCRequestArg();
  ASSERT_TRUE(m.has_uid() && m.has_stale_ok() && m.has_no_network() && m.has_from_scratch() &&
              m.has_need_key_generation() && m.has_sigchain_access_token() &&
              m.has_email_to_verify() && m.has_force_sigchain_token_use() &&
              m.has_identity_visibility() && m.has_meeting_uid() && m.has_need_email() &&
              m.has_need_account() && m.has_need_adn() && m.has_need_idp() && m.has_freshness() &&
              m.has_need_signing_id() && m.has_escrow_force_latest());
  client::LoadUserArg wire;
  ASSERT_TRUE(wire.ParseFromString(sent.ToIPCRequestArg().SerializeAsString()));
  ExpectSameRequest(LoadUserArg(wire), sent);
  ExpectSameRequest(LoadUserArg(LoadUserArg(UserID("u1")).ToIPCRequestArg()),
                    LoadUserArg(UserID("u1")));
}

TEST(LoadUserArgTest, ReceivedRequestWithoutFreshnessDemandsTheLatest) {
  client::LoadUserArg message;
  message.set_uid("u1");
  EXPECT_EQ(LoadUserArg(message).Freshness(), 0);
}

TEST(LoadUserArgTest, SettersChangeInPlaceAndTheLastOneWins) {
  LoadUserArg arg(UserID("u1"));
  EXPECT_EQ(arg.SetRequireRecent().Freshness(), 300000);
  EXPECT_EQ(arg.Freshness(), 300000);
  arg.SetForceLatest();
  EXPECT_EQ(arg.Freshness(), 0);
  // The returned copy is independent of the request it came from.
  LoadUserArg copy = arg.SetNeedEmail(true);
  copy.SetNeedEmail(false);
  EXPECT_TRUE(arg.NeedEmail());
  EXPECT_FALSE(copy.NeedEmail());
  // A chain changes the request only through its first call; the later
  // calls change the copies. Chained on a temporary, the result has them all.
  LoadUserArg named(UserID("u1"));
  const LoadUserArg chained = named.SetStaleOK(true).SetNoNetwork(true);
  EXPECT_TRUE(named.StaleOK());
  EXPECT_FALSE(named.NoNetwork());
  EXPECT_TRUE(chained.StaleOK() && chained.NoNetwork());
}

TEST(LoadUserArgTest, AccountIsImpliedByAnyOfItsChains) {
  const LoadUserArg base(UserID("u1"));
  EXPECT_FALSE(LoadUserArg(base).SetNeedEmail(true).NeedAccountImplied());
  EXPECT_TRUE(LoadUserArg(base).SetNeedAccount(true).NeedAccountImplied());
  EXPECT_TRUE(LoadUserArg(base).SetNeedADN(true).NeedAccountImplied());
  EXPECT_TRUE(LoadUserArg(base).SetNeedIDP(true).NeedAccountImplied());
  const LoadUserArg all = LoadUserArg(base).SetNeedAllChainsAndPreimages();
  EXPECT_TRUE(all.NeedEmail() && all.NeedAccount() && all.NeedADN() && all.NeedIDP());
  EXPECT_TRUE(all.NeedAccountImplied());
}

TEST(LoadUserArgTest, TypedTokenSettersNameTheirType) {
  LoadUserArg arg(UserID("u1"));
  const struct {
    LoadUserArg (LoadUserArg::*set)(const std::string&);
    SigchainToken::TokenType type;
    const char* name;
  } cases[] = {
      {&LoadUserArg::SetMeetingSigchainToken, SigchainToken::MEETING_TOKEN, "MEETING_TOKEN"},
      {&LoadUserArg::SetSenderEmailSigchainToken, SigchainToken::EMAIL_SENDER_TOKEN,
       "EMAIL_SENDER_TOKEN"},
      {&LoadUserArg::SetRecipientEmailSigchainToken, SigchainToken::EMAIL_RECIPIENT_TOKEN,
       "EMAIL_RECIPIENT_TOKEN"},
  };
  for (const auto& c : cases) {
    (arg.*c.set)("tok");
    EXPECT_TRUE(arg.HasSigchainToken());
    EXPECT_EQ(arg.GetSigchainToken().token(), "tok");
    EXPECT_EQ(arg.GetSigchainToken().type(), c.type);
    EXPECT_THAT(arg.to_string(), ::testing::EndsWith(std::string("type(): ") + c.name));
    (arg.*c.set)("");
    EXPECT_FALSE(arg.HasSigchainToken()) << c.name;
  }
  SigchainToken device_auth;
  device_auth.set_type(SigchainToken::DEVICE_AUTH_TOKEN);
  EXPECT_THAT(arg.SetSigchainToken(device_auth).to_string(),
              ::testing::EndsWith("size(): 0, sigchain_access_token.type(): DEVICE_AUTH_TOKEN"));
}

TEST(LoadUserArgTest, MeetingIstSetsTokenAndVisibilityAndOnlyRaisesFlags) {
  const struct {
    const char* name;
    bool email, name_shown, adn, idp;
  } cases[] = {
      {"email", true, false, false, false}, {"name", false, true, false, false},
      {"adn", false, false, true, false},   {"idp", false, false, false, true},
      {"all", true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client::IdentitySharingToken ist;
    auto* shown = ist.mutable_id_visibility()->mutable_identifier();
    shown->set_show_email(c.email);
    shown->set_show_name(c.name_shown);
    shown->set_show_adn(c.adn);
    shown->set_show_idp_domain(c.idp);
    ist.set_tag(std::string("\x00\xfe", 2));

    const LoadUserArg fresh = LoadUserArg(UserID("u1")).SetMeetingIST(ist);
    EXPECT_EQ(fresh.GetSigchainToken().token(), "00fe");
    EXPECT_EQ(fresh.GetSigchainToken().type(), SigchainToken::MEETING_TOKEN);
    EXPECT_EQ(fresh.GetIdentityVisibility().SerializeAsString(),
              ist.id_visibility().SerializeAsString());
    EXPECT_EQ(fresh.NeedEmail(), c.email);
    EXPECT_EQ(fresh.NeedADN(), c.adn);
    EXPECT_EQ(fresh.NeedIDP(), c.idp);
    EXPECT_FALSE(fresh.NeedAccount());

    // Flags set before stay set whatever the visibility reveals.
    const LoadUserArg raised =
        LoadUserArg(UserID("u1")).SetNeedAllChainsAndPreimages().SetMeetingIST(ist);
    EXPECT_TRUE(raised.NeedEmail() && raised.NeedADN() && raised.NeedIDP());
  }
}

TEST(LoadUserArgTest, MeetingIstWithoutVisibilityReplacesTokenAndVisibility) {
  raradiver::v1::IdentityVisibility earlier;
  earlier.set_share_attestation(true);
  client::LoadUserArg message;
  *message.mutable_identity_visibility() = earlier;
  LoadUserArg arg(message);
  arg.SetRecipientEmailSigchainToken("old");
  arg.SetNeedEmail(true);

  arg.SetMeetingIST(client::IdentitySharingToken());
  EXPECT_EQ(arg.GetSigchainToken().type(), SigchainToken::MEETING_TOKEN);
  EXPECT_FALSE(arg.HasSigchainToken());
  EXPECT_TRUE(arg.ToIPCRequestArg().has_identity_visibility());
  EXPECT_FALSE(arg.GetIdentityVisibility().share_attestation());
  EXPECT_TRUE(arg.NeedEmail());
}

}  // namespace
}  // namespace jexobase
