#include "email/mock_email_key_finder.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <gsl/narrow>
#include <locale>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/client_exception.h"
#include "core/context.h"
#include "core/internal_entity_does_not_exist.h"
#include "keymaterial/email/email_entity.h"
#include "keymaterial/email/email_entity_with_secrets.h"
#include "keymaterial/email/key_type.h"
#include "support/internal_error_matchers.h"
#include "support/scoped_internal_domains.h"
#include "support/shared_library_path.h"
#include "zududur/cpp/ed25519.h"
#include "zududur/cpp/key_access_error.h"
#include "zududur/cpp/key_find_options.h"

namespace jexobase::jxmail {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ScopedInternalDomains;
using testing_util::ThrowsInternalError;

using DomainList = MockEmailKeyFinder::InternalDomainList;

// The finder's fixed derivation keys. They are part of what makes ids and
// keys agree across processes, so a change must show here.
constexpr char kIdentityKey[] = "jexobase-mock-email-identity-key-1";
constexpr char kKeyPairKey[] = "jexobase-mock-keypairs";

constexpr int kNoInternalEntity = 10001;
constexpr int kNoInternalEntityExt = 26;
constexpr int kSecretsNotAvailable = 50004;
constexpr int kKeyAccessExt = 25;

NormalizedJxmailAddress Addr(const std::string& text) { return NormalizedJxmailAddress(text); }

std::string HmacSha256(const std::string& key, const std::string& message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// RFC 4648 section 5 (Table 2): the base 64 alphabet with "-" and "_" as
// values 62 and 63; written here without its "=" padding.
std::string Base64UrlUnpadded(const std::string& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(buffer >> bits) & 0x3f];
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (6 - bits)) & 0x3f];
  return out;
}

std::string Bytes(const jexobox::encryption::symmetric::SecretKey& key) {
  return std::string(key.begin(), key.end());
}

// The hooks a test needs beyond the library's surface: redirects, and an
// address whose lookup fails with a plain exception. It counts the lookups
// that reach it, delegates' included.
class TestKeyFinder : public MockEmailKeyFinder {
 public:
  using MockEmailKeyFinder::MockEmailKeyFinder;
  using MockEmailKeyFinder::SetRedirect;

  static constexpr char kFailing[] = "boom@example.com";

  EntityList GetEntityFromEmail(const std::shared_ptr<Context>& ctx,
                                const NormalizedJxmailAddress& address,
                                const KeyFindOptions& options) override {
    ++lookups[address.ToString()];
    if (address == Addr(kFailing)) throw std::runtime_error("lookup exploded");
    return MockEmailKeyFinder::GetEntityFromEmail(ctx, address, options);
  }

  std::map<std::string, int> lookups;
};

class MockEmailKeyFinderTest : public ::testing::Test {
 protected:
  EmailEntity Public(const std::string& address) {
    return finder_.GetEntityFromEmail(ctx_, Addr(address), {}).back();
  }
  EmailEntityWithSecrets Secrets(const std::string& address) {
    return finder_.GetEntityWithSecretsFromEmail(ctx_, Addr(address), {}).first;
  }

  std::shared_ptr<Context> ctx_ = Context::NewWorkerThreadContext(Context::JB_JXMAIL);
  TestKeyFinder finder_{Addr("alice@example.com")};
};

TEST_F(MockEmailKeyFinderTest, UserIdIsJAndTheUnpaddedBase64UrlOfTheTruncatedHmac) {
  const std::string mac = HmacSha256(kIdentityKey, "alice@example.com-jxmail-user");
  const std::string expected = "J" + Base64UrlUnpadded(mac.substr(0, 16));
  ASSERT_EQ(expected.size(), 23u);

  const auto id = Public("alice@example.com").get_entity_id();
  EXPECT_EQ(id.id(), expected);
  EXPECT_TRUE(id.has_cloud_id());
  EXPECT_EQ(id.cloud_id().id(), 0u);
  EXPECT_EQ(parse_entity_type(id.entity_type()), EntityType::E2E_USER);

  // Spellings of one mailbox share it; the secrets variant carries the same id.
  EXPECT_EQ(Public(" Alice+news@EXAMPLE.com").get_entity_id().id(), expected);
  EXPECT_TRUE(Secrets("alice@example.com").equals(Addr("alice@example.com"), id));
}

TEST_F(MockEmailKeyFinderTest, KeySeedsAreTheHmacOfTheAddressAndGenerationNumber) {
  EXPECT_EQ(Bytes(makeFakeKeyPair(Addr("alice@example.com"), 0).seed.Seed()),
            HmacSha256(kKeyPairKey, "alice@example.com"));
  EXPECT_EQ(Bytes(makeFakeKeyPair(Addr("alice@example.com"), 12).seed.Seed()),
            HmacSha256(kKeyPairKey, "alice@example.com12"));
  // The signing pair grows from the same 32 bytes.
  const auto pair = makeFakeKeyPair(Addr("alice@example.com"), 1);
  EXPECT_EQ(
      pair.signing_key_pair.PublicKey(),
      SigningKeyPair(jexobox::signing::generate_keypair_from_seed(pair.seed.Seed())).PublicKey());
}

TEST_F(MockEmailKeyFinderTest, UserIdDoesNotDependOnTheStoredType) {
  const auto plain = finder_.emailToEntityID(ctx_, Addr("bob@example.com"));
  for (EntityType type : {EntityType::E2E_GROUP, EntityType::VIRTUAL_USER,
                          EntityType::PREPROVISION_USER, EntityType::E2E_USER}) {
    finder_.SetEntityType("bob@example.com", type);
    const auto typed = finder_.emailToEntityID(ctx_, Addr("bob@example.com"));
    EXPECT_EQ(typed.id(), plain.id());
    EXPECT_EQ(parse_entity_type(typed.entity_type()), type);
  }
}

TEST_F(MockEmailKeyFinderTest, ValiditiesShapeTheDeviceKeysAndSeeds) {
  using V = KeyValidity;
  const std::vector<std::vector<V>> cases = {
      {V::CURRENT},
      {V::INVALID, V::PREVIOUS, V::CURRENT},
      {V::CURRENT, V::INVALID},
  };
  const JBDeviceID device("jbdeviceid-alice@example.com");
  for (const auto& validities : cases) {
    SCOPED_TRACE(::testing::PrintToString(validities));
    finder_.SetValidities("Alice@example.com", validities);
    const auto last = gsl::narrow<uint32_t>(validities.size() - 1);

    const EmailEntity entity = Public("alice@example.com");
    const auto keys = entity.get_all_signing_keys();
    ASSERT_EQ(keys.size(), validities.size());
    for (uint32_t g = 0; g <= last; ++g) {
      EXPECT_EQ(keys[g].get_device_generation(), g);
      EXPECT_EQ(keys[g].get_validity(), validities[g]);
      EXPECT_EQ(keys[g].get_jb_device_id(), device);
    }
    EXPECT_EQ(entity.get_latest_encryption_key().get_generation(), last);
    EXPECT_EQ(entity.get_latest_encryption_key().get_key_type(), KeyType::PER_USER_EMAIL_SEED);
    EXPECT_EQ(entity.get_seqno(), 1u);

    const EmailEntityWithSecrets secrets = Secrets("alice@example.com");
    ASSERT_EQ(secrets.get_seeds().size(), validities.size());
    for (uint32_t g = 0; g <= last; ++g) {
      EXPECT_EQ(secrets.get_seeds()[g].get_key_generation(), g);
      EXPECT_EQ(secrets.get_seeds()[g].get_key_type(), KeyType::PER_USER_EMAIL_SEED);
    }
    const auto current = secrets.get_current_signing_keypair().to_public_key();
    EXPECT_EQ(current.get_device_generation(), last);
    EXPECT_EQ(current.get_validity(), validities.back());
    const auto all = secrets.get_all_signing_keys();
    ASSERT_EQ(all.size(), validities.size());  // the others, then the current
    for (uint32_t g = 0; g < last; ++g) {
      EXPECT_EQ(all[g].get_device_generation(), g);
      EXPECT_EQ(all[g].get_validity(), validities[g]);
    }
  }
}

TEST_F(MockEmailKeyFinderTest, NoValiditiesMeansNoKeysAndNoSecrets) {
  finder_.SetValidities(Addr("alice@example.com"), {});
  const EmailEntity entity = Public("alice@example.com");
  EXPECT_FALSE(entity.has_encryption_key());
  EXPECT_TRUE(entity.get_all_signing_keys().empty());
  EXPECT_EQ(entity.get_sigchain_tail(ChainType::USER).hash(), "");
  EXPECT_THROW(Secrets("alice@example.com"), gsl::narrowing_error);
}

TEST_F(MockEmailKeyFinderTest, KeysOpenAndVerifyWhatTheyShould) {
  finder_.SetValidities("alice@example.com", {KeyValidity::PREVIOUS, KeyValidity::CURRENT});
  const EmailEntity entity = Public("alice@example.com");
  const EmailEntityWithSecrets secrets = Secrets("alice@example.com");

  const auto encryption_key = entity.get_latest_encryption_key().get_public_key();
  EXPECT_EQ(secrets.get_latest_seed().X25519().PublicKey(), encryption_key);
  EXPECT_EQ(secrets.get_latest_encryption_key().get_public_key(), encryption_key);
  EXPECT_NE(secrets.get_seeds().front().X25519().PublicKey(), encryption_key);
  // The fingerprint follows the latest encryption key.
  EXPECT_EQ(entity.get_sigchain_tail(ChainType::USER).hash(),
            std::string(encryption_key.begin(), encryption_key.end()));
  EXPECT_EQ(entity.get_fingerprint(), secrets.get_fingerprint());

  const std::array<uint8_t, 32> hash{1, 2, 3};
  const auto& pair = secrets.get_current_signing_keypair();
  const auto signature = pair.get_keypair().Sign("mock test", hash);
  const auto key = entity.get_signing_key_by_kid(pair.to_public_key().get_kid(),
                                                 SignerRequirement::CURRENT_ONLY);
  EXPECT_NO_THROW(
      jexobox::signing::verify_hash(key.get_public_key(), "mock test", hash, signature));
  const auto earlier = entity.get_all_signing_keys().front();
  EXPECT_ANY_THROW(
      jexobox::signing::verify_hash(earlier.get_public_key(), "mock test", hash, signature));
}

TEST_F(MockEmailKeyFinderTest, EveryFinderDerivesTheSameEntity) {
  MockEmailKeyFinder other(Addr("bob@example.com"));
  const EmailEntity mine = Public("carol@example.com");
  const EmailEntity theirs = other.GetEntityFromEmail(ctx_, Addr("carol@example.com"), {}).back();
  EXPECT_EQ(mine, theirs);
  EXPECT_EQ(mine.get_latest_encryption_key().get_public_key(),
            theirs.get_latest_encryption_key().get_public_key());
  EXPECT_EQ(mine.get_all_signing_keys().front().get_public_key(),
            theirs.get_all_signing_keys().front().get_public_key());
}

TEST_F(MockEmailKeyFinderTest, RedirectChangesTheKeysOnly) {
  const EmailEntity before = Public("alice@example.com");
  const EmailEntity target = Public("carol@example.com");
  finder_.SetRedirect("alice@example.com", "Carol@example.com");
  EXPECT_EQ(finder_.follow_redirects(Addr("alice@example.com")), Addr("carol@example.com"));
  EXPECT_EQ(finder_.follow_redirects(Addr("carol@example.com")), Addr("carol@example.com"));

  const EmailEntity after = Public("alice@example.com");
  EXPECT_EQ(after.get_email_address(), Addr("alice@example.com"));
  EXPECT_EQ(after.get_entity_id().id(), before.get_entity_id().id());
  EXPECT_EQ(after.get_latest_encryption_key().get_public_key(),
            target.get_latest_encryption_key().get_public_key());
  const auto key = after.get_all_signing_keys().at(0);
  EXPECT_EQ(key.get_public_key(), target.get_all_signing_keys().at(0).get_public_key());
  EXPECT_EQ(key.get_jb_device_id(), JBDeviceID("jbdeviceid-alice@example.com"));

  const EmailEntityWithSecrets secrets = Secrets("alice@example.com");
  EXPECT_EQ(secrets.get_latest_seed().X25519().PublicKey(),
            target.get_latest_encryption_key().get_public_key());
  EXPECT_EQ(secrets.get_current_signing_keypair().to_public_key().get_jb_device_id(),
            JBDeviceID("jbdeviceid-alice@example.com"));
}

TEST_F(MockEmailKeyFinderTest, SecretsOnlyForTheRunningUserAndGroupsListingIt) {
  finder_.SetJGroupRoster("team@example.com", {"bob@example.com", "ALICE+x@example.com"});
  finder_.SetJGroupRoster("others@example.com", {"bob@example.com"});
  finder_.SetEntityType("team@example.com", EntityType::E2E_GROUP);
  finder_.SetDelegates("team@example.com", {"bob@example.com"});

  EXPECT_EQ(Secrets("alice@example.com").get_email_address(), Addr("alice@example.com"));
  const auto team = finder_.GetEntityWithSecretsFromEmail(ctx_, Addr("team@example.com"), {});
  EXPECT_EQ(team.first.get_entity_type(), EntityType::E2E_GROUP);
  ASSERT_EQ(team.second.size(), 1u);
  EXPECT_EQ(team.second[0], Public("bob@example.com"));

  for (const std::string address : {"others@example.com", "bob@example.com"}) {
    EXPECT_THAT([&] { Secrets(address); }, ThrowsInternalError<KeyAccessError>(
                                               kSecretsNotAvailable, kKeyAccessExt,
                                               "unable to fetch secrets for " + address +
                                                   " running key finder as: alice@example.com"));
  }

  finder_.SetEntityType("alice@example.com", EntityType::VIRTUAL_USER);
  EXPECT_THAT([&] { Secrets("alice@example.com"); },
              ThrowsInternalError<KeyAccessError>(
                  kSecretsNotAvailable, kKeyAccessExt,
                  "unable to fetch secrets for virtual user alice@example.com"));
}

TEST_F(MockEmailKeyFinderTest, EntityTypes) {
  finder_.SetEntityType("ext@example.com", EntityType::EXTERNAL);
  EXPECT_THAT([&] { Public("ext@example.com"); },
              ThrowsInternalError<InternalEntityDoesNotExist>(
                  kNoInternalEntity, kNoInternalEntityExt,
                  "no internal entity exists for: ext@example.com"));

  finder_.SetEntityType("ghost@example.com", EntityType::VIRTUAL_USER);
  finder_.SetValidities("ghost@example.com", {KeyValidity::CURRENT, KeyValidity::CURRENT});
  const EmailEntity ghost = Public("ghost@example.com");
  EXPECT_EQ(ghost, EmailEntity::VirtualEntity(Addr("ghost@example.com")));
  EXPECT_EQ(ghost.get_entity_type(), EntityType::VIRTUAL_USER);
  EXPECT_FALSE(ghost.has_encryption_key());
  EXPECT_TRUE(ghost.get_all_signing_keys().empty());

  finder_.SetADN("Dora@example.com", "Dora D.");
  const EmailEntity dora = Public("dora@example.com");
  EXPECT_EQ(dora.get_entity_type(), EntityType::E2E_USER);
  EXPECT_EQ(dora.get_adn(), "Dora D.");
  EXPECT_EQ(Public("eve@example.com").get_adn(), "");
}

TEST_F(MockEmailKeyFinderTest, CopiesShareTheirSettings) {
  TestKeyFinder copy = finder_;
  copy.SetADN("bob@example.com", "Bob");
  copy.SetEntityType("bob@example.com", EntityType::E2E_GROUP);
  const EmailEntity bob = Public("bob@example.com");
  EXPECT_EQ(bob.get_adn(), "Bob");
  EXPECT_EQ(bob.get_entity_type(), EntityType::E2E_GROUP);
}

TEST_F(MockEmailKeyFinderTest, DelegatesComeFirstInStoredOrder) {
  finder_.SetDelegates("team@example.com", {"Carol@example.com", "bob@example.com"});
  finder_.SetDelegates("bob@example.com", {"dave@example.com"});
  const auto entities = finder_.GetEntityFromEmail(ctx_, Addr("team@example.com"), {});
  std::vector<std::string> addresses;
  for (const auto& entity : entities) addresses.push_back(entity.get_email_address().ToString());
  // Bob's own delegate is looked up for Bob, but not listed for the team.
  EXPECT_THAT(addresses, ElementsAre("carol@example.com", "bob@example.com", "team@example.com"));
  EXPECT_EQ(entities[1], Public("bob@example.com"));
  EXPECT_EQ(finder_.lookups["dave@example.com"], 2);

  // Even a virtual user's delegates precede it.
  finder_.SetEntityType("team@example.com", EntityType::VIRTUAL_USER);
  EXPECT_EQ(finder_.GetEntityFromEmail(ctx_, Addr("team@example.com"), {}).size(), 3u);
}

TEST_F(MockEmailKeyFinderTest, AFailingDelegateFailsTheLookup) {
  finder_.SetDelegates("team@example.com", {"bob@example.com", "x@unlisted.test"});
  EXPECT_THAT([&] { Public("team@example.com"); },
              ThrowsInternalError<InternalEntityDoesNotExist>(
                  kNoInternalEntity, kNoInternalEntityExt,
                  "no internal entity exists for: x@unlisted.test"));

  // Delegates are looked up before the address itself, through the finder's
  // own lookup.
  finder_.SetDelegates("y@unlisted.test", {TestKeyFinder::kFailing});
  EXPECT_THROW(Public("y@unlisted.test"), std::runtime_error);
  finder_.SetDelegates("alice@example.com", {TestKeyFinder::kFailing});
  EXPECT_THROW(Secrets("alice@example.com"), std::runtime_error);
}

TEST_F(MockEmailKeyFinderTest, BatchKeepsEachOutcomeUnderItsAddress) {
  const auto result = finder_.GetEntityFromEmailBatch(
      ctx_, {{Addr("bob@example.com"), {}},
             {Addr("x@unlisted.test"), {}},
             {Addr(TestKeyFinder::kFailing), {}},
             {Addr("carol@example.com"), KeyFindOptions().SetNeedKeyGeneration(3)}});
  ASSERT_EQ(result.size(), 4u);
  ASSERT_EQ(finder_.lookups.size(), 4u);
  for (const auto& [address, lookups] : finder_.lookups) EXPECT_EQ(lookups, 1) << address;

  for (const std::string address : {"bob@example.com", "carol@example.com"}) {
    const auto& outcome = result.at(Addr(address));
    ASSERT_TRUE(outcome.is_result()) << address;
    EXPECT_THAT(outcome.get_result(), ElementsAre(Public(address)));
  }

  const ErrorDesc unknown = result.at(Addr("x@unlisted.test")).get_error();
  EXPECT_EQ(unknown.get_error_code(), kNoInternalEntity);
  EXPECT_EQ(unknown.get_error_msg(), "no internal entity exists for: x@unlisted.test");
  const auto info =
      std::dynamic_pointer_cast<InternalErrorExceptionInfo>(unknown.get_exception_info());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->get_ext_code(), kNoInternalEntityExt);

  const ErrorDesc failed = result.at(Addr(TestKeyFinder::kFailing)).get_error();
  EXPECT_EQ(failed.get_error_code(), 1);
  EXPECT_EQ(failed.get_error_msg(),
            "error during error getting entity from email: lookup exploded");
}

// Every test below changes the process-wide list; the guard puts the
// built-in domains back.
class MockEmailKeyFinderDomainTest : public MockEmailKeyFinderTest {
 protected:
  ScopedInternalDomains domains_;
};

TEST_F(MockEmailKeyFinderDomainTest, OnlyListedDomainsHaveEntities) {
  const auto unknown = ThrowsInternalError<InternalEntityDoesNotExist>(
      kNoInternalEntity, kNoInternalEntityExt, "no internal entity exists for: bob@unlisted.test");
  MockEmailKeyFinder bob(Addr("bob@unlisted.test"));
  EXPECT_THAT([&] { Public("bob@unlisted.test"); }, unknown);
  EXPECT_THAT([&] { bob.GetEntityWithSecretsFromEmail(ctx_, Addr("bob@unlisted.test"), {}); },
              unknown);

  DomainList::Get().Add("@unlisted.test");
  EXPECT_EQ(Public("bob@unlisted.test").get_email_address(), Addr("bob@unlisted.test"));
  EXPECT_NO_THROW(bob.GetEntityWithSecretsFromEmail(ctx_, Addr("bob@unlisted.test"), {}));

  DomainList::Get().Clear();
  EXPECT_THAT([&] { Public("bob@unlisted.test"); }, unknown);
  EXPECT_THAT([&] { Public("alice@example.com"); },
              ThrowsInternalError<InternalEntityDoesNotExist>(
                  kNoInternalEntity, kNoInternalEntityExt,
                  "no internal entity exists for: alice@example.com"));
}

TEST_F(MockEmailKeyFinderDomainTest, MatchesExactDomainsOnly) {
  struct Row {
    std::string address;
    bool internal;
  };
  const std::vector<Row> rows = {
      {"a@example.com", true},           {"a@example.org", true},
      {"a@mail.example.org", true},      {"a@sub.example.com", false},
      {"a@example.com.evil", false},     {"a@xexample.com", false},
      {"a@mail.jexobase.invalid", true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(DomainList::Get().EmailIsInternal(Addr(row.address)), row.internal) << row.address;
  }
  EXPECT_THAT(
      [] { DomainList::Get().EmailIsInternal(Addr("")); },
      ThrowsInternalError<ClientException>(1, 0, "EmailIsInternal: malformed email address"));
  EXPECT_THAT([&] { finder_.emailToEntityID(ctx_, Addr("")); },
              ThrowsInternalError<ClientException>(1, 0, "emailToEntityID: invalid email: "));
}

TEST_F(MockEmailKeyFinderDomainTest, AddTrimsAndLowerCases) {
  DomainList::Get().Add(" \t@Mixed.TEST\n");
  EXPECT_TRUE(DomainList::Get().EmailIsInternal(Addr("a@mixed.test")));
  DomainList::Get().Add("nosign.test");  // the caller owes the "@"
  EXPECT_FALSE(DomainList::Get().EmailIsInternal(Addr("a@nosign.test")));
}

// A ctype that lowers like a Turkish single-byte locale: "I" becomes the
// dotless "ı" (0xFD in ISO 8859-9) instead of "i".
class TurkishLowering : public std::ctype<char> {
 protected:
  char do_tolower(char c) const override {
    return c == 'I' ? static_cast<char>(0xFD) : std::ctype<char>::do_tolower(c);
  }
  const char* do_tolower(char* begin, const char* end) const override {
    for (char* c = begin; c != end; ++c) *c = do_tolower(*c);
    return end;
  }
};

TEST_F(MockEmailKeyFinderDomainTest, AddLowerCasesWhateverTheLocale) {
  const std::locale previous =
      std::locale::global(std::locale(std::locale::classic(), new TurkishLowering));
  DomainList::Get().Add("@INTERNAL.TEST");
  std::locale::global(previous);
  EXPECT_TRUE(DomainList::Get().EmailIsInternal(Addr("a@internal.test")));
}

// Test programs outside the library build use the finder from the shipped
// library, so its class information and methods must leave it.
TEST(MockEmailKeyFinderExportTest, SharedLibraryExportsTheFinder) {
  void* lib = dlopen(testing::SharedLibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* symbol : {
           "_ZTIN8jexobase6jxmail18MockEmailKeyFinderE",
           "_ZN8jexobase6jxmail18MockEmailKeyFinderC1ENS_23NormalizedJxmailAddressE",
           "_ZN8jexobase6jxmail18MockEmailKeyFinder13SetEntityTypeERKNSt7__cxx1112basic_"
           "stringIcSt11char_traitsIcESaIcEEERKNS0_10EntityTypeE",
           "_ZN8jexobase6jxmail18MockEmailKeyFinder18InternalDomainList3GetEv",
           "_ZN8jexobase6jxmail19deviceIDFromAddressERKNS_23NormalizedJxmailAddressE",
           "_ZN8jexobase6jxmail15makeFakeKeyPairERKNS_23NormalizedJxmailAddressEj",
       }) {
    EXPECT_NE(dlsym(lib, symbol), nullptr) << symbol;
  }
  dlclose(lib);
}

}  // namespace
}  // namespace jexobase::jxmail
