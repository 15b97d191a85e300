// Checked element access and length checks on data from messages.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "client/sigchains.pb.h"
#include "core/check_size.h"
#include "core/client_exception.h"
#include "core/proto_at.h"
#include "core/typed_fixed_bytes.h"
#include "raradiver/v1/outer_link.pb.h"
#include "support/internal_error_matchers.h"
#include "woof_spare_fields/woof_spare_fields.pb.h"

namespace jexobase {
namespace {

using testing_util::ThrowsInternalError;

TEST(ProtoAtTest, RepeatedFieldIndexWithinTheField) {
  raradiver::v1::LinkSignatures sigs;
  sigs.add_sigs()->mutable_sig()->set_sig("first");
  sigs.add_sigs()->mutable_sig()->set_sig("second");
  EXPECT_EQ(ProtoAt(sigs.sigs(), 1, "sigs").sig().sig(), "second");
  for (int index : {2, -1}) {
    EXPECT_THAT([&] { ProtoAt(sigs.sigs(), index, "check_puk"); },
                ThrowsInternalError<ClientException>(
                    1, 0,
                    "ProtoAt: given index " + std::to_string(index) +
                        " is out of range for the ProtoRepeatedPtr size=2: check_puk"));
  }
}

TEST(ProtoAtTest, ScalarListIndexWithinTheField) {
  woof_spare_fields::WOOFSpareFields spare;
  spare.add_uint64s(7);
  spare.add_uint64s(uint64_t{1} << 63);
  EXPECT_EQ(ProtoAt(spare.uint64s(), 1, "designcrypt"), uint64_t{1} << 63);
  for (int index : {2, -1}) {
    EXPECT_THAT([&] { ProtoAt(spare.uint64s(), index, "designcrypt"); },
                ThrowsInternalError<ClientException>(
                    1, 0,
                    "ProtoAt: given index " + std::to_string(index) +
                        " is out of range for the ProtoRepeated size=2: designcrypt"));
  }
}

TEST(ProtoAtTest, MapKeyMustBePresent) {
  client::GenericChainState state;
  (*state.mutable_link_hashes())[3].set_hash("h3");
  EXPECT_EQ(ProtoAt(state.link_hashes(), uint64_t{3}, "link_hashes").hash(), "h3");
  EXPECT_THAT([&] { ProtoAt(state.link_hashes(), uint64_t{4}, "link_hashes"); },
              ThrowsInternalError<ClientException>(
                  1, 0, "ProtoAt: given key is not found in ProtoMap link_hashes"));
}

TEST(TypedFixedBytesTest, ExactLengthOnly) {
  using Sig = std::array<uint8_t, 64>;
  const std::string bytes(64, '\x5e');
  EXPECT_EQ(makeTypedFixedBytes<Sig>(bytes)[63], 0x5e);
  EXPECT_EQ(makeTypedFixedBytes<Sig>(std::vector<uint8_t>(64, 7))[0], 7);
  for (size_t size : {0, 63, 65}) {
    EXPECT_THAT([&] { makeTypedFixedBytes<Sig>(std::string(size, 'x')); },
                ThrowsInternalError<ClientException>(
                    1, 24,
                    "makeTypedFixedBytes: called with wrong length: " + std::to_string(size) +
                        " instead of 64"));
  }
}

TEST(CheckSizeTest, ExactLengthOnly) {
  EXPECT_NO_THROW(check_size(std::string(34, 'k'), 34, "puk.encryption"));
  EXPECT_THAT([] { check_size(std::string(33, 'k'), 34, "puk.encryption"); },
              ThrowsInternalError<ClientException>(
                  8004, 0, "check_size: puk.encryption size is 33, should be 34"));
  EXPECT_THROW(check_size(std::string(), 32, "commitment"), ClientException);
}

}  // namespace
}  // namespace jexobase
