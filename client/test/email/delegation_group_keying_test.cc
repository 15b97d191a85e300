// Whether an item is keyed to exactly the entities an address resolves to:
// by address and entity id, virtual users left out on both sides.

#include "email/delegation_group_keying.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "email/asymmetric_signcrypt.h"
#include "raradiver/schema_test_support.h"
#include "support/simulated_email_users.h"

namespace jexobase::jxmail {
namespace {

using email_crypto::AsymmetricSigncryptCiphertextTransport;

class DelegationGroupKeyingTest : public ::testing::Test {
 protected:
  DelegationGroupKeyingTest() {
    for (const char* user : {"alice@example.com", "bob@example.com", "carol@example.com"}) {
      users_.AddUser(user);
    }
    users_.AddGroup("team@example.com", {"alice@example.com", "bob@example.com"});
    users_.AddVirtualUser("nokeys@example.com");
  }

  std::vector<EmailEntity> Entities(const std::vector<std::string>& addresses) const {
    std::vector<EmailEntity> entities;
    for (const auto& address : addresses) entities.push_back(users_.Public(address));
    return entities;
  }

  AsymmetricSigncryptCiphertextTransport ItemFor(const std::vector<std::string>& addresses) const {
    return schema_test::Parse<AsymmetricSigncryptCiphertextTransport>(
        asymmetric_encrypt_metadata(users_.Public("team@example.com"), nullptr, Entities(addresses),
                                    "x", LabelSigncryptConfig));
  }

  testing::SimulatedEmailUsers users_;
};

TEST_F(DelegationGroupKeyingTest, ExactlyTheCurrentKeyHolders) {
  const auto item = ItemFor({"alice@example.com", "bob@example.com", "team@example.com"});
  struct Case {
    std::vector<std::string> now;
    bool keyed_correctly;
  };
  const Case cases[] = {
      {{"alice@example.com", "bob@example.com", "team@example.com"}, true},
      // Order does not matter; virtual users are not key holders.
      {{"team@example.com", "nokeys@example.com", "bob@example.com", "alice@example.com"}, true},
      // A delegate gone, one added, one replaced.
      {{"alice@example.com", "team@example.com"}, false},
      {{"alice@example.com", "bob@example.com", "carol@example.com", "team@example.com"}, false},
      {{"alice@example.com", "carol@example.com", "team@example.com"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(delegation_group_is_keyed_correctly(item, Entities(c.now)), c.keyed_correctly)
        << c.now.size();
  }
}

TEST_F(DelegationGroupKeyingTest, SameAddressWithAnotherEntityIdIsAnotherHolder) {
  auto item = ItemFor({"alice@example.com", "team@example.com"});
  const auto now = Entities({"alice@example.com", "team@example.com"});
  ASSERT_TRUE(delegation_group_is_keyed_correctly(item, now));
  *item.mutable_sigmat_transports(0)->mutable_encryption_id() = users_.EntityID("bob@example.com");
  EXPECT_FALSE(delegation_group_is_keyed_correctly(item, now));
}

TEST_F(DelegationGroupKeyingTest, EmptyItemOnlyForNoHolders) {
  const AsymmetricSigncryptCiphertextTransport empty;
  EXPECT_TRUE(delegation_group_is_keyed_correctly(empty, {}));
  EXPECT_TRUE(delegation_group_is_keyed_correctly(empty, Entities({"nokeys@example.com"})));
  EXPECT_FALSE(delegation_group_is_keyed_correctly(empty, Entities({"alice@example.com"})));
  // Written for virtual users only: no records, so still keyed correctly.
  EXPECT_EQ(ItemFor({"nokeys@example.com"}).sigmat_transports_size(), 0);
}

}  // namespace
}  // namespace jexobase::jxmail
