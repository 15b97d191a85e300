#include "email/entity_lookups.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/client_exception.h"
#include "keymaterial/entity_test_values.h"
#include "support/internal_error_matchers.h"

namespace jexobase::jxmail {
namespace {

using entity_test::Address;
using entity_test::Seed;
using testing_util::ThrowsInternalError;

TEST(EntityLookupsTest, FindEntityByEmailTakesTheFirstAtTheAddress) {
  const std::vector<EmailEntity> entities = {
      EmailEntity::VirtualEntity(Address("a@x.com")),
      EmailEntity::ExternalPlaintextEntity(Address("b@x.com"), Seed()),
      EmailEntity::DraftEntity(Address("b@x.com")),
  };
  EXPECT_EQ(find_entity_by_email(Address("B+tag@X.com"), entities).get_entity_type(),
            EntityType::EXTERNAL);
  EXPECT_THAT([&] { find_entity_by_email(Address("c@x.com"), entities); },
              ThrowsInternalError<ClientException>(
                  1, 76, "find_entity_by_email: unable to resolve c@x.com"));
  EXPECT_THAT([] { find_entity_by_email(Address("a@x.com"), {}); },
              ThrowsInternalError<ClientException>(
                  1, 76, "find_entity_by_email: unable to resolve a@x.com"));
}

TEST(EntityLookupsTest, EntityOrDelegate) {
  const std::vector<EmailEntity> delegates = {EmailEntity::VirtualEntity(Address("d@x.com"))};
  struct Row {
    std::string candidate;
    std::string entity;
    bool expected;
  };
  const std::vector<Row> rows = {
      {"e@x.com", "e@x.com", true},
      {"d@x.com", "e@x.com", true},
      {"f@x.com", "e@x.com", false},
      // An empty candidate is never anyone, not even an empty entity.
      {"", "", false},
      {"", "e@x.com", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.candidate + " / " + row.entity);
    EXPECT_EQ(is_entity_or_delegate_of(Address(row.candidate), Address(row.entity), delegates),
              row.expected);
  }
  EXPECT_FALSE(is_entity_or_delegate_of(Address("d@x.com"), Address("e@x.com"), {}));
}

}  // namespace
}  // namespace jexobase::jxmail
