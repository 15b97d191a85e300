// The store of the key server's signing keys, against a PKI made at run time:
// which keys it takes, the line it logs for each refusal, the telemetry of a
// failed update, and the signatures it verifies with what it holds.

#include "transport/server_keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/client_exception.h"
#include "core/hex.h"
#include "core/internal_error.h"
#include "core/time_format.h"
#include "raradiver/v1/raradiver.pb.h"
#include "support/internal_error_matchers.h"
#include "support/key_server_test_env.h"
#include "support/logged_messages.h"
#include "support/mock_raradiver_client.h"
#include "support/test_pki.h"
#include "support/test_server_key.h"
#include "support/test_user_context.h"
#include "zududur/cpp/lifespan.h"

namespace jexobase {
namespace {

using ::testing::_;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StartsWith;
using testpki::TestPki;

constexpr int64_t kSecond = 1'000'000'000;
const std::string kLabel = "server signed statement";
const std::array<uint8_t, 32> kStatementHash = {1, 2, 3};

std::string Hex(const jexobox::signing::PublicKey& key) { return hexEncodeUnchecked(key); }

class ServerKeysTest : public ::testing::Test {
 protected:
  ServerKeysTest() {
    ON_CALL(*client_, PostEvent(_, _))
        .WillByDefault(Invoke([this](const auto&, const raradiver::v1::PostEventRequest& request) {
          std::lock_guard<std::mutex> lock(events_mutex_);
          events_.push_back(request);
          return raradiver::v1::PostEventResponse();
        }));
    user_.gctx.setJBClient(client_);
    user_.InstallTelemetry();
    chains_["chain-a"] = pki().StapledLeafChain();
  }

  static const TestPki& pki() { return TestPki::Get(); }

  static ServerKeysSettings Settings() {
    ServerKeysSettings settings;
    settings.root_bundle = pki().root.Pem();
    settings.cert_names = ServerCertNames{"dev-host.test",
                                          "dev-host.example.test",
                                          {"dev.example.test", "dev-gov.example.test"},
                                          {"server.example.test", "gov.example.test"}};
    return settings;
  }

  int64_t Now() const { return user_.clock.UTCnow(); }

  // A record of `key` valid for an hour around now, bound by the leaf.
  raradiver::v1::ServerKey Record(const testing::TestServerKey& key,
                                  const std::string& fingerprint = "chain-a") const {
    return key.Record(Now() - 3600 * kSecond, Now() + 3600 * kSecond, fingerprint, pki().leaf);
  }

  void Update(const std::vector<raradiver::v1::ServerKey>& records,
              const raradiver::v1::ServerKey* additional = nullptr) {
    IServerKeys::ServerKeyList list(records.begin(), records.end());
    store_.UpdateServerKeys(user_.ctx, list, additional, chains_,
                            MeetingDesc{"meeting-id", "meeting-uuid", MeetingType::MASTER});
  }

  std::vector<jexobox::signing::PublicKey> Stored() const {
    std::vector<jexobox::signing::PublicKey> keys;
    for (const auto& key : store_.GetVerifiedServerSigningKeys()) keys.push_back(key.PublicKey());
    return keys;
  }

  std::vector<raradiver::v1::PostEventRequest> DrainEvents() {
    user_.DrainTelemetry();
    std::lock_guard<std::mutex> lock(events_mutex_);
    return events_;
  }

  std::vector<std::string> Logged(const std::string& function) const {
    return testing::LoggedMessages(user_.logger, "ServerKeys", function);
  }

  void Verify(const testing::TestServerKey& signer, int64_t time) {
    store_.VerifyServerSignature(
        user_.ctx, kLabel, [](const jexobox::signing::PublicKey&) { return kStatementHash; },
        signer.Sign(kLabel, kStatementHash), time);
  }

  // Declared before the context, whose telemetry may still post while the
  // context goes.
  std::mutex events_mutex_;
  std::vector<raradiver::v1::PostEventRequest> events_;
  std::shared_ptr<NiceMock<testing::MockRaradiverClient>> client_ =
      std::make_shared<NiceMock<testing::MockRaradiverClient>>();
  testing::TestUserContext user_;
  ServerKeys store_{&user_.gctx, Settings()};
  IServerKeys::CertificateChains chains_;
  testing::TestServerKey key1_{0x11};
  testing::TestServerKey key2_{0x22};
  testing::TestServerKey key3_{0x33};
};

TEST_F(ServerKeysTest, StoresEveryKeyThatVerifiesInOrder) {
  const raradiver::v1::ServerKey additional = Record(key3_);
  Update({Record(key1_), Record(key2_)}, &additional);

  EXPECT_THAT(Stored(), ElementsAre(key1_.PublicKey(), key2_.PublicKey(), key3_.PublicKey()));
  EXPECT_TRUE(store_.HasServerKey(key2_.PublicKey()));
  EXPECT_FALSE(store_.HasServerKey(testing::TestServerKey(0x44).PublicKey()));
  EXPECT_THAT(Logged("verifyChainsWithOCSP"),
              ElementsAre("Verifying 1 certificate chains with OCSP.",
                          "Chain verified successfully for cert: " + pki().leaf.Pem()));
  EXPECT_THAT(Logged("verifyAndStoreLocked"),
              ElementsAre("storing server key " + Hex(key1_.PublicKey()),
                          "storing server key " + Hex(key2_.PublicKey()),
                          "storing additional server key " + Hex(key3_.PublicKey()),
                          "3 server keys in storage"));
  EXPECT_TRUE(DrainEvents().empty());
}

// A key listed twice is stored twice; the lifespan is kept, not checked.
TEST_F(ServerKeysTest, KeepsDuplicatesAndExpiredKeys) {
  const auto expired =
      key2_.Record(Now() - 7200 * kSecond, Now() - 3600 * kSecond, "chain-a", pki().leaf);
  Update({Record(key1_), Record(key1_), expired});
  EXPECT_THAT(Stored(), ElementsAre(key1_.PublicKey(), key1_.PublicKey(), key2_.PublicKey()));
}

struct Refusal {
  const char* what;
  std::function<void(raradiver::v1::ServerKey&, IServerKeys::CertificateChains&, ServerCertNames&)>
      spoil;
  const char* function;  // where the telling line is logged
  const char* line;      // its start
};

// Every way a key can fail. Each update fails as a whole (the store is
// empty), logs why, and reports the failure as an unexpected error.
TEST_F(ServerKeysTest, RefusesEveryFailureWithItsLine) {
  const TestPki& p = pki();
  const Refusal refusals[] = {
      {"self signature altered",
       [](auto& record, auto&, auto&) { (*record.mutable_sig()->mutable_sig())[3] ^= 1; },
       "verifyAndGetServerSigningKey", "failed to verify server key self sig: "},
      {"fingerprint names no chain",
       [](auto& record, auto&, auto&) { record.set_fingerprint("chain-b"); },
       "verifyAndStoreLocked", "invalid server key: "},
      {"binding signed by another certificate's key",
       [](auto& record, auto&, auto&) {
         record = testing::TestServerKey(0x11).Record(record.key().lifespan().start().time(),
                                                      record.key().lifespan().end().time(),
                                                      "chain-a", TestPki::Get().deep_leaf);
       },
       "verifyAndGetServerSigningKey", "failed to verify extracted key sig: "},
      {"revoked staple",
       [&p](auto&, auto& chains, auto&) {
         chains["chain-a"] = p.StapledLeafChain({.status = testpki::CertStatus::kRevoked});
       },
       "verifyChainsWithOCSP", "Failed to verify cert chain for domains: "},
      {"expired staple",
       [&p](auto&, auto& chains, auto&) {
         chains["chain-a"] = p.StapledLeafChain(
             {.this_update = -20 * testpki::kDay, .next_update = -8 * testpki::kDay});
       },
       "verifyChainsWithOCSP", "Failed to verify cert chain for domains: "},
      {"stale staple",
       [&p](auto&, auto& chains, auto&) {
         chains["chain-a"] =
             p.StapledLeafChain({.this_update = -15 * testpki::kDay, .next_update = std::nullopt});
       },
       "verifyChainsWithOCSP", "Failed to verify cert chain for domains: "},
      {"staple from an unrelated responder",
       [&p](auto&, auto& chains, auto&) {
         chains["chain-a"] = p.StapledLeafChain({.signer = &p.foreign_responder});
       },
       "verifyChainsWithOCSP", "Failed to verify cert chain for domains: "},
      {"leaf without an expected name",
       [](auto&, auto&, auto& names) { names.prod_cert_names = {"other.example.test"}; },
       "verifyChainsWithOCSP", "Failed to verify cert chain for domains: other.example.test\n"},
      {"chain to another root",
       [&p](auto&, auto& chains, auto&) {
         chains["chain-a"] =
             testpki::StapledChain(p.foreign_leaf, {},
                                   testpki::MakeOcspResponse({.subject = &p.foreign_leaf,
                                                              .issuer = &p.other_root,
                                                              .signer = &p.foreign_responder}));
       },
       "verifyChainsWithOCSP", "Failed to verify cert chain for domains: "},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    testing::TestUserContext user;
    auto client = std::make_shared<NiceMock<testing::MockRaradiverClient>>();
    std::vector<raradiver::v1::PostEventRequest> events;
    std::mutex mutex;
    ON_CALL(*client, PostEvent(_, _)).WillByDefault(Invoke([&](const auto&, const auto& request) {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(request);
      return raradiver::v1::PostEventResponse();
    }));
    user.gctx.setJBClient(client);
    user.InstallTelemetry();

    raradiver::v1::ServerKey record = Record(key1_);
    IServerKeys::CertificateChains chains = chains_;
    ServerKeysSettings settings = Settings();
    refusal.spoil(record, chains, settings.cert_names);
    ServerKeys store(&user.gctx, settings);
    IServerKeys::ServerKeyList list;
    *list.Add() = record;

    EXPECT_THAT([&] { store.UpdateServerKeys(user.ctx, list, nullptr, chains, MeetingDesc()); },
                testing_util::ThrowsInternalError<InternalError>(
                    1, 103, "ServerKeys: failed to verify and store keys"));
    EXPECT_THAT(testing::LoggedMessages(user.logger, "ServerKeys", refusal.function),
                Contains(StartsWith(refusal.line)));
    EXPECT_THAT(testing::LoggedMessages(user.logger, "ServerKeys", "verifyAndStoreLocked"),
                Contains(StartsWith("invalid server key: " + Hex(key1_.PublicKey()) + "\n")));
    EXPECT_THAT(testing::LoggedMessages(user.logger, "ServerKeys", "UpdateServerKeys"),
                ElementsAre("failed: 1: ServerKeys: failed to verify and store keys"));
    EXPECT_TRUE(store.GetVerifiedServerSigningKeys().empty());

    user.DrainTelemetry();
    ASSERT_EQ(events.size(), 1u);
    const auto& event = events[0].unexpected_error_event();
    EXPECT_EQ(event.type(), raradiver::v1::UE_UPDATESERVERKEYS);
    EXPECT_EQ(event.exception().type(), raradiver::v1::EX_INTERNAL);
    EXPECT_EQ(event.exception().code(), 1);
    EXPECT_EQ(event.exception().ext_code(), 103);
  }
}

// The whole line of a key refused for its fingerprint.
TEST_F(ServerKeysTest, InvalidKeyLine) {
  raradiver::v1::ServerKey record = Record(key1_, "chain-b");
  Update({Record(key2_), record});
  EXPECT_THAT(Stored(), ElementsAre(key2_.PublicKey()));
  EXPECT_THAT(Logged("verifyAndStoreLocked"),
              Contains("invalid server key: " + Hex(key1_.PublicKey()) + "\n" +
                       Lifespan(record.key().lifespan()).printf() + "now: " + fmtTime(Now()) +
                       "err: 1: verifyAndGetServerSigningKey: Server key fingerprint not found in "
                       "extracted keys"));
}

TEST_F(ServerKeysTest, ChainWithoutCertificatesOrStapleEndsTheUpdate) {
  for (const char* what : {"no certificates", "empty staple"}) {
    SCOPED_TRACE(what);
    auto broken = pki().StapledLeafChain();
    if (std::string(what) == "no certificates") {
      broken.clear_certificates();
    } else {
      broken.mutable_ocsp_staple()->clear_der();
    }
    chains_["chain-b"] = broken;
    EXPECT_THAT(
        [&] { Update({Record(key1_)}); },
        testing_util::ThrowsInternalError<ClientException>(
            1, 102,
            "verifyChainsWithOCSP: OCSP could not verify: chain or OCSP response was empty"));
    EXPECT_TRUE(Stored().empty());
  }
  const auto events = DrainEvents();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events) {
    EXPECT_EQ(event.unexpected_error_event().meeting_uuid().uuid(), "meeting-uuid");
    EXPECT_EQ(event.unexpected_error_event().exception().ext_code(), 102);
  }
}

// A failed update leaves the stored keys as they were and, with keys
// stored, is no error.
TEST_F(ServerKeysTest, AnUpdateWithoutGoodKeysKeepsTheStore) {
  Update({Record(key1_)});
  Update({Record(key2_, "chain-b")});
  Update({});
  chains_.clear();
  Update({Record(key2_)});
  EXPECT_THAT(Stored(), ElementsAre(key1_.PublicKey()));
  EXPECT_FALSE(store_.HasServerKey(key2_.PublicKey()));
  EXPECT_TRUE(DrainEvents().empty());

  ServerKeys empty(&user_.gctx, Settings());
  IServerKeys::ServerKeyList none;
  EXPECT_THAT([&] { empty.UpdateServerKeys(user_.ctx, none, nullptr, chains_, MeetingDesc()); },
              testing_util::ThrowsInternalError<InternalError>(
                  1, 103, "ServerKeys: failed to verify and store keys"));
}

TEST_F(ServerKeysTest, AdditionalKeyFailureIsOnlyLogged) {
  const raradiver::v1::ServerKey additional = Record(key3_, "chain-b");
  Update({Record(key1_)}, &additional);
  EXPECT_THAT(Stored(), ElementsAre(key1_.PublicKey()));
  EXPECT_THAT(Logged("verifyAndStoreLocked"),
              Contains("invalid additional server key1: verifyAndGetServerSigningKey: Server key "
                       "fingerprint not found in extracted keys"));
}

// Without telemetry the failure is still the caller's, unchanged.
TEST_F(ServerKeysTest, FailureWithoutTelemetryIsRethrown) {
  testing::TestUserContext user;
  user.gctx.setJBClient(client_);
  ServerKeys store(&user.gctx, Settings());
  IServerKeys::ServerKeyList none;
  EXPECT_THAT([&] { store.UpdateServerKeys(user.ctx, none, nullptr, chains_, MeetingDesc()); },
              testing_util::ThrowsInternalError<InternalError>(
                  1, 103, "ServerKeys: failed to verify and store keys"));
  EXPECT_THAT(testing::LoggedMessages(user.logger, "ServerKeys", "UpdateServerKeys"),
              ElementsAre("failed: 1: ServerKeys: failed to verify and store keys",
                          StartsWith("failure not reported to telemetry: ")));
}

// The development flag picks the development names: a leaf that carries only
// the production name is then refused.
TEST_F(ServerKeysTest, CertificateNamesFollowTheClient) {
  ON_CALL(*client_, IsDev()).WillByDefault(Return(true));
  EXPECT_THROW(Update({Record(key1_)}), InternalError);
  EXPECT_THAT(Logged("verifyChainsWithOCSP"),
              Contains(StartsWith("Failed to verify cert chain for domains: "
                                  "dev.example.test,dev-gov.example.test\nTarget cert: ")));
}

TEST(PossibleCertNamesTest, ThreeConfigurations) {
  const ServerCertNames names{"dev-host.test", "dev-host-cert", {"dev-a", "dev-b"}, {"p-a", "p-b"}};
  struct Case {
    std::string address;
    bool is_dev;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"https://dev-host.test", false, {"dev-host-cert"}},
      {"https://x.dev-host.test:8443/", true, {"dev-host-cert"}},
      {"https://keys.test", true, {"dev-a", "dev-b"}},
      {"https://keys.test", false, {"p-a", "p-b"}},
      {"", false, {"p-a", "p-b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(PossibleCertNames(c.address, c.is_dev, names), c.expected);
  }
  // No particular development host configured: never the first form.
  ServerCertNames without = names;
  without.dev_keyserver_host.clear();
  EXPECT_EQ(PossibleCertNames("https://keys.test", false, without),
            (std::vector<std::string>{"p-a", "p-b"}));
}

TEST_F(ServerKeysTest, FetchesFromTheKeyServer) {
  raradiver::v1::ServerKeysResponse response;
  *response.add_keys() = Record(key1_);
  (*response.mutable_x509_certificate_chains())["chain-a"] = pki().StapledLeafChain();
  EXPECT_CALL(*client_, ServerKeys(_)).WillOnce(Return(response));
  store_.UpdateServerKeys(user_.ctx);
  EXPECT_THAT(Stored(), ElementsAre(key1_.PublicKey()));

  // A failed fetch reaches the caller before the store is touched.
  EXPECT_CALL(*client_, ServerKeys(_))
      .WillOnce(Invoke([](const auto&) -> raradiver::v1::ServerKeysResponse {
        throw std::runtime_error("no answer");
      }));
  EXPECT_THROW(store_.UpdateServerKeys(user_.ctx), std::runtime_error);
  EXPECT_THAT(Stored(), ElementsAre(key1_.PublicKey()));
  EXPECT_TRUE(DrainEvents().empty());
}

// Through the REST client: the key server's endpoint answers keys of the
// test PKI, and the store takes them.
TEST(ServerKeysKeyServerTest, FetchesThroughTheRestClient) {
  testing::KeyServerTestEnv env;
  const testing::TestServerKey key1(0x11);
  const testing::TestServerKey key2(0x22);
  const int64_t now = env.gctx().GetClock()->UTCnow();
  env.server().SetServerKeys(
      testing::SignedServerKeysResponse({&key1, &key2}, now - 60 * kSecond, now + 60 * kSecond));
  ServerKeysSettings settings;
  settings.root_bundle = TestPki::Get().root.Pem();
  // The test server's address counts as a development one.
  settings.cert_names.dev_cert_names = {"server.example.test"};
  ServerKeys store(&env.gctx(), settings);

  store.UpdateServerKeys(env.WorkerCtx());
  EXPECT_TRUE(store.HasServerKey(key1.PublicKey()));
  EXPECT_TRUE(store.HasServerKey(key2.PublicKey()));
  const auto requests = env.server().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "serverKeys");
}

TEST_F(ServerKeysTest, VerifyWithAnEmptyStore) {
  EXPECT_THAT([&] { Verify(key1_, Now()); },
              testing_util::ThrowsInternalError<ClientException>(
                  1003, 0, "VerifyServerSignature: no server keys known"));
  EXPECT_THAT(Logged("VerifyServerSignature"), ElementsAre("no server keys known"));
}

// Accepted when start - 1 s < time < end.
TEST_F(ServerKeysTest, VerifyHonoursTheLifespan) {
  const int64_t start = Now();
  const int64_t end = Now() + 100 * kSecond;
  IServerKeys::ServerKeyList list;
  *list.Add() = key1_.Record(start, end, "chain-a", pki().leaf);
  store_.UpdateServerKeys(user_.ctx, list, nullptr, chains_, MeetingDesc());

  EXPECT_NO_THROW(Verify(key1_, start - kSecond + 1));
  EXPECT_NO_THROW(Verify(key1_, end - 1));
  for (const int64_t time : {start - kSecond, end, end + kSecond}) {
    SCOPED_TRACE(time);
    EXPECT_THAT(
        [&] { Verify(key1_, time); },
        testing_util::ThrowsInternalError<ClientException>(
            1003, 0,
            "VerifyServerSignature: none of the server keys were able to verify the server sig"));
  }
  EXPECT_THAT(Logged("VerifyServerSignature"),
              Contains(::testing::AllOf(
                  StartsWith("failed to verify server sig using key [" + Hex(key1_.PublicKey()) +
                             " [start: "),
                  HasSubstr("], trying next key: 3001: Verify: key is not valid at the "
                            "given time point: "))));
  EXPECT_THAT(Logged("VerifyServerSignature").back(),
              "none of the server keys were able to verify the server sig");
}

// The key that verified moves to the front and is tried first next time.
TEST_F(ServerKeysTest, MostRecentlyUsedKeyFirst) {
  Update({Record(key1_), Record(key2_), Record(key3_)});
  Verify(key3_, Now());
  EXPECT_THAT(Stored(), ElementsAre(key3_.PublicKey(), key1_.PublicKey(), key2_.PublicKey()));
  EXPECT_THAT(
      Logged("VerifyServerSignature"),
      ElementsAre(StartsWith("failed to verify server sig using key [" + Hex(key1_.PublicKey())),
                  StartsWith("failed to verify server sig using key [" + Hex(key2_.PublicKey())),
                  "server sig verified using: " + Hex(key3_.PublicKey())));

  const size_t before = Logged("VerifyServerSignature").size();
  Verify(key3_, Now());
  EXPECT_EQ(Logged("VerifyServerSignature").size(), before + 1);
  Verify(key2_, Now());
  EXPECT_THAT(Stored(), ElementsAre(key2_.PublicKey(), key3_.PublicKey(), key1_.PublicKey()));
}

// The caller's hash function runs without the store's lock: it may read the
// store, and its failure only skips the key.
TEST_F(ServerKeysTest, HashForKeyMayUseTheStore) {
  Update({Record(key1_), Record(key2_)});
  std::vector<jexobox::signing::PublicKey> asked;
  store_.VerifyServerSignature(
      user_.ctx, kLabel,
      [&](const jexobox::signing::PublicKey& key) {
        asked.push_back(key);
        EXPECT_TRUE(store_.HasServerKey(key));
        EXPECT_EQ(store_.GetVerifiedServerSigningKeys().size(), 2u);
        if (key == key1_.PublicKey()) throw std::runtime_error("no hash for this key");
        return kStatementHash;
      },
      key2_.Sign(kLabel, kStatementHash), Now());
  EXPECT_THAT(asked, ElementsAre(key1_.PublicKey(), key2_.PublicKey()));
  EXPECT_THAT(Logged("VerifyServerSignature"),
              Contains(HasSubstr("], trying next key: no hash for this key")));
  EXPECT_THAT(Stored(), ElementsAre(key2_.PublicKey(), key1_.PublicKey()));
}

// A key replaced while it was verifying is not brought back.
TEST_F(ServerKeysTest, KeyReplacedDuringVerificationStaysOut) {
  Update({Record(key1_)});
  store_.VerifyServerSignature(
      user_.ctx, kLabel,
      [&](const jexobox::signing::PublicKey&) {
        Update({Record(key2_)});
        return kStatementHash;
      },
      key1_.Sign(kLabel, kStatementHash), Now());
  EXPECT_THAT(Stored(), ElementsAre(key2_.PublicKey()));
}

}  // namespace
}  // namespace jexobase
