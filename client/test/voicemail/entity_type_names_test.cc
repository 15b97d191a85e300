#include "voicemail/entity_type_names.h"

#include <gtest/gtest.h>

#include "support/expect_names.h"

namespace jexobase {
namespace {

using testing_util::ExpectNames;

TEST(EntityTypeNamesTest, VoicemailEntityType) {
  ExpectNames<voicemail::EntityType>({{0, "UNKNOWN"}, {1, "E2E_USER"}, {2, "E2E_GROUP"}},
                                     {{3, "<unknown entity type: 3>"}});
}

}  // namespace
}  // namespace jexobase
