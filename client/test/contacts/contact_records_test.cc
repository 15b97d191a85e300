// The contact records on the wire: field numbers, order and presence, and
// their refusal of a WOOF hash.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <functional>
#include <string>

#include "raradiver/v1/contacts.pb.h"
#include "zududur/cpp/woof/woof_disabled_exception.h"
#include "zududur/cpp/woof/woof_hasher.h"

namespace jexobase {
namespace {

using raradiver::v1::ContactDeviceRecord;
using raradiver::v1::ContactGroupRecord;
using raradiver::v1::ContactUserRecord;

// Writes two lower-case digits per byte with a space between bytes, so the two bytes 0x40 0x00
// become "40 00" and empty input gives an empty string.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    if (!out.empty()) out += ' ';
    // char may be signed. Without the cast, a byte of 0x80 or more could turn negative and the
    // shift would index before the start of the digit table.
    const auto byte = static_cast<unsigned char>(c);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
  }
  return out;
}

TEST(ContactUserRecordTest, MeetingCountIsWrittenExactlyWhenSet) {
  ContactUserRecord record;
  EXPECT_EQ(Hex(record.SerializeAsString()), "");
  // Zero is the telling value: a field without presence would be left out at zero. Here the tag 40
  // (field 8, varint) is followed by 00, so a count of zero differs from no count.
  record.set_meeting_count(0);
  EXPECT_EQ(Hex(record.SerializeAsString()), "40 00");

  ContactUserRecord parsed;
  ASSERT_TRUE(parsed.ParseFromString(record.SerializeAsString()));
  EXPECT_TRUE(parsed.has_meeting_count());
}

// Each field set to a one-byte value, in reverse order, so that the wire
// order comes from the field numbers alone.
TEST(ContactRecordsTest, AllFieldsAreWrittenInFieldOrder) {
  struct Case {
    const char* name;
    std::function<std::string()> serialise;
    const char* wire;
  };
  // Each nested message shows as tag, length and content. In "0a 03 0a 01 75", 0a is field 1 with
  // a length, 03 its size, and 0a 01 75 the inner field 1 holding "u".
  const Case cases[] = {
      {"user",
       [] {
         ContactUserRecord r;
         // A time of zero is still written: 4a is field 9, 02 its length, and 08 00 the inner
         // zero. Dropping it would make the record read differently from one that was set.
         r.mutable_last_synced()->set_time(0);
         r.set_meeting_count(3);
         r.mutable_mtime()->set_time(2);
         r.mutable_ctime()->set_time(1);
         r.mutable_account_chain_tail()->set_hash("a");
         r.mutable_user_chain_tail()->set_hash("h");
         r.mutable_signed_by()->set_key_bytes("k");
         r.mutable_cloud_id()->set_id(2);
         r.mutable_uid()->set_uid("u");
         return r.SerializeAsString();
       },
       "0a 03 0a 01 75 12 02 08 02 1a 03 0a 01 6b 22 03 0a 01 68 2a 03 0a 01 61 "
       "32 02 08 01 3a 02 08 02 40 03 4a 02 08 00"},
      {"group",
       [] {
         // The extra groupkeys tail takes field 6 (tag 32), so ctime and mtime sit at 7 and 8
         // here, against 6 and 7 in the user record.
         ContactGroupRecord r;
         r.mutable_last_synced()->set_time(0);
         r.mutable_mtime()->set_time(2);
         r.mutable_ctime()->set_time(1);
         r.mutable_groupkeys_chain_tail()->set_hash("k");
         r.mutable_account_chain_tail()->set_hash("a");
         r.mutable_group_chain_tail()->set_hash("g");
         r.mutable_signed_by()->set_key_bytes("s");
         r.mutable_cloud_id()->set_id(0);
         r.mutable_group_id()->set_gid("i");
         return r.SerializeAsString();
       },
       "0a 03 0a 01 69 12 02 08 00 1a 03 0a 01 73 22 03 0a 01 67 2a 03 0a 01 61 "
       "32 03 0a 01 6b 3a 02 08 01 42 02 08 02 4a 02 08 00"},
      {"device",
       [] {
         ContactDeviceRecord r;
         // Set first yet written last, as field 5 with tag 2a.
         r.mutable_mtime()->set_time(5);
         r.mutable_device_key()->set_key("k");
         r.mutable_device_id()->set_device_id("d");
         r.mutable_cloud_id()->set_id(2);
         r.mutable_uid()->set_uid("u");
         return r.SerializeAsString();
       },
       "0a 03 0a 01 75 12 02 08 02 1a 03 0a 01 64 22 03 0a 01 6b 2a 02 08 05"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(c.serialise()), c.wire) << c.name;
  }
}

TEST(ContactGroupRecordTest, MissingTailReadsAsEmptyAndUnset) {
  ContactGroupRecord record;
  record.mutable_group_chain_tail()->set_hash("g");
  record.mutable_account_chain_tail()->set_hash("a");

  ContactGroupRecord parsed;
  ASSERT_TRUE(parsed.ParseFromString(record.SerializeAsString()));
  EXPECT_FALSE(parsed.has_groupkeys_chain_tail());
  EXPECT_EQ(parsed.groupkeys_chain_tail().hash(), "");
  // Compares addresses: reading an unset nested message gives the shared default instance, so the
  // read neither allocates nor marks the field as set. Callers need the has_ method to tell unset
  // from empty.
  EXPECT_EQ(&parsed.groupkeys_chain_tail(), &raradiver::v1::LinkHash::default_instance());
}

TEST(ContactRecordsTest, WoofHashIsRefusedWithTheTypeName) {
  struct Case {
    std::function<void(woof::WoofHasher&)> hash;
    const char* text;
  };
  const Case cases[] = {
      {[](woof::WoofHasher& h) { ContactUserRecord().WoofHashInner(h); },
       "WOOF disabled for message: raradiver.v1.ContactUserRecord"},
      {[](woof::WoofHasher& h) { ContactGroupRecord().WoofHashInner(h); },
       "WOOF disabled for message: raradiver.v1.ContactGroupRecord"},
      {[](woof::WoofHasher& h) { ContactDeviceRecord().WoofHashInner(h); },
       "WOOF disabled for message: raradiver.v1.ContactDeviceRecord"},
  };
  for (const Case& c : cases) {
    // A new, initialised hasher for each case, so the refusal comes from the message type and not
    // from the state of the hasher.
    woof::WoofHasher hasher;
    SHA256_Init(&hasher);
    try {
      c.hash(hasher);
      // Reached when the call returns normally. EXPECT_THROW would check the type alone, while the
      // catch below also compares the text, which must name the message.
      ADD_FAILURE() << "no exception: " << c.text;
    } catch (const woof::WoofDisabledException& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

}  // namespace
}  // namespace jexobase
