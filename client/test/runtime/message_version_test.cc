#include "runtime/message_version.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "core/proto_message_version_exception.h"
#include "support/internal_error_matchers.h"

namespace jexobase {
namespace {

using Bytes = std::vector<unsigned char>;
using testing_util::ThrowsInternalError;

TEST(MessageVersionTest, RoundTrip) {
  for (const Bytes& message : {Bytes{}, Bytes{0x00}, Bytes{0x01, 0x02, 0x03}, Bytes(300, 0xff)}) {
    const Bytes payload = prependLatestVersion(message);
    ASSERT_EQ(payload.size(), message.size() + 1);
    EXPECT_EQ(payload[0], VERSION_INITIAL);
    EXPECT_EQ(checkAndStripVersion(payload), message);
    EXPECT_EQ(checkAndStripVersionAllowEmpty(payload), message);
    Bytes in_place = payload;
    EXPECT_EQ(getAndStripVersion(&in_place), 1);
    EXPECT_EQ(in_place, message);
  }
  EXPECT_EQ(prependLatestVersion({}), Bytes{0x01});
  EXPECT_EQ(checkAndStripVersion(Bytes{0x01}), Bytes{});
}

TEST(MessageVersionTest, RefusedPayloads) {
  const auto empty = ThrowsInternalError<ProtoMessageVersionException>(
      1, 1, "Received an empty message with no version");
  EXPECT_THAT([] { checkAndStripVersion(Bytes{}); }, empty);
  EXPECT_THAT(
      [] {
        Bytes bytes;
        getAndStripVersion(&bytes);
      },
      empty);

  struct Case {
    Bytes payload;
    unsigned char version;
  };
  const Case cases[] = {{{0x02, 0x01}, 2}, {{0x00}, 0}, {{0xff, 0x01, 0x01}, 255}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.version));
    try {
      checkAndStripVersion(c.payload);
      ADD_FAILURE() << "no exception";
    } catch (const ProtoMessageVersionException& e) {
      EXPECT_EQ(e.get_version(), c.version);
    }
    // Nothing is stripped when the version is refused.
    Bytes in_place = c.payload;
    EXPECT_THROW(getAndStripVersion(&in_place), ProtoMessageVersionException);
    EXPECT_EQ(in_place, c.payload);
    EXPECT_THROW(checkAndStripVersionAllowEmpty(c.payload), ProtoMessageVersionException);
  }
  EXPECT_THAT([] { checkAndStripVersion(Bytes{0x02}); },
              ThrowsInternalError<ProtoMessageVersionException>(
                  1, 1, "Received a message with an unknown version: 2"));
}

TEST(MessageVersionTest, EmptyMeetingValueStandsForAbsent) {
  EXPECT_EQ(checkAndStripVersionAllowEmpty(Bytes{}), Bytes{});
}

TEST(MessageVersionTest, BulletinBoardItems) {
  const MeetingParticipant author(MeetingUserID{7}, 3, "hw", {"Ann", 2});
  BulletinBoardItem received(author, "pkp", {0x01, 0xaa, 0xbb});
  received.flag = true;
  const BulletinBoardItem stripped = checkAndStripVersion(received);
  EXPECT_TRUE(stripped.author == author);
  EXPECT_EQ(stripped.author.profile.user_name, "Ann");
  EXPECT_EQ(stripped.category, "pkp");
  EXPECT_EQ(stripped.payload, (Bytes{0xaa, 0xbb}));
  EXPECT_FALSE(stripped.flag);
  EXPECT_EQ(received.payload.size(), 3u);  // the argument is left alone

  EXPECT_TRUE(checkAndStripVersion(BulletinBoardItem(author, "ist", {0x01})).payload.empty());
  try {
    checkAndStripVersion(BulletinBoardItem(author, "pkp", {0x02, 0x00}));
    ADD_FAILURE() << "no exception";
  } catch (const ProtoMessageVersionException& e) {
    EXPECT_EQ(e.get_version(), 2);
  }
  EXPECT_THROW(checkAndStripVersion(BulletinBoardItem(author, "pkp", {})),
               ProtoMessageVersionException);
}

}  // namespace
}  // namespace jexobase
