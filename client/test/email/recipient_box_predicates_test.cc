#include "email/recipient_box_predicates.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace jexobase::jxmail {
namespace {

using Box = email_crypto::RecipientBoxes_RecipientBox;

// Absent parts stay absent.
Box MakeBox(std::optional<uint32_t> entity_type, std::optional<uint32_t> key_type) {
  Box box;
  if (entity_type) box.mutable_recipient_id()->set_entity_type(*entity_type);
  if (key_type) box.mutable_recipient_encryption_kid()->set_key_type(*key_type);
  return box;
}

// e2e, virtual, preprovision, plaintext group, external plaintext, external
// password.
using Verdicts = std::array<bool, 6>;

Verdicts Judge(const Box& box) {
  return {entity_is_e2e(box),
          entity_is_virtual(box),
          entity_is_preprovision(box),
          entity_is_plaintext_group(box),
          entity_is_external_plaintext(box),
          entity_is_external_password_encrypted(box)};
}

TEST(RecipientBoxPredicatesTest, ReadTheRawEntityTypeAndKeyType) {
  struct Row {
    std::optional<uint32_t> entity_type;
    std::optional<uint32_t> key_type;
    Verdicts expected;
  };
  const std::vector<Row> rows = {
      {std::nullopt, std::nullopt, {false, false, false, false, false, false}},
      {0, 2, {false, false, false, false, false, false}},
      {1, 2, {true, false, false, false, false, false}},
      {2, 7, {true, false, false, false, false, false}},
      {3, 3, {false, false, false, false, true, false}},
      {3, 4, {false, false, false, false, false, true}},
      // External without a kid, or with another kind: neither external kind.
      {3, std::nullopt, {false, false, false, false, false, false}},
      {3, 2, {false, false, false, false, false, false}},
      {4, 5, {false, false, false, false, false, false}},
      {5, 6, {false, false, false, false, false, false}},
      {6, 3, {false, false, false, true, false, false}},
      {7, std::nullopt, {false, true, false, false, false, false}},
      {8, 3, {false, false, true, false, false, false}},
      // Not clamped to UNKNOWN, and matching nothing.
      {12, 3, {false, false, false, false, false, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.entity_type ? std::to_string(*row.entity_type) : "absent");
    EXPECT_EQ(Judge(MakeBox(row.entity_type, row.key_type)), row.expected);
  }
}

TEST(RecipientBoxPredicatesTest, ShortForm) {
  Box box;
  EXPECT_EQ(printf_short(box), "<|0>");
  box.mutable_recipient_id()->set_id(std::string("\x00\xab\xcd\xef\x12\x34", 6));
  box.mutable_recipient_encryption_kid()->set_generation(17);
  // The whole id, unlike an entity's short form.
  EXPECT_EQ(printf_short(box), "<00abcdef1234|17>");
}

}  // namespace
}  // namespace jexobase::jxmail
