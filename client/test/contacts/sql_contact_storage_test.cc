// The contact store over a real in-memory SQLCipher database: what each
// write leaves in the tables as seen through the reads, the time and cloud-id
// limits, the exact bytes of ids, tails and keys, and the log lines.

#include "contacts/sql_contact_storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <gsl/narrow>
#include <memory>
#include <string>
#include <vector>

#include "contacts/unreadable_contact_record.h"
#include "core/client_exception.h"
#include "runtime/db/conn.h"
#include "runtime/db/error.h"
#include "support/damaged_contact_rows.h"
#include "support/internal_error_matchers.h"
#include "support/logged_messages.h"
#include "support/test_user_context.h"

namespace jexobase::contacts {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing_util::ThrowsInternalError;

// Times go into the store as nanoseconds but are kept as whole seconds, so tests use multiples of
// this constant wherever they expect the same value back.
constexpr int64_t kSecond = 1'000'000'000;
// The log lines print cloud id 0 as COMMERCIAL and id 2 as GOVERNMENT. Most tests use the first,
// and the second shows that rows are kept apart by cloud.
constexpr uint32_t kCommercial = 0;
constexpr uint32_t kGovernment = 2;
// One more than 2147483647, the largest signed 32-bit int. It fits the uint32_t parameter, so the
// call compiles and the refusal comes only when the id is bound to a statement.
constexpr uint32_t kUnbindableCloud = 2'147'483'648u;
// The full text of the bind error, matched exactly. It spells out the value of kUnbindableCloud,
// so the two constants have to change together.
const char* const kUnbindableText = "Unable to bind unsigned int to int, 2147483648 > 2147483647";

// Wraps the bytes as they are and computes no digest, so a tail can be a readable label such as
// "u1", hold zero bytes, or be empty.
raradiver::v1::LinkHash Hash(const std::string& bytes) {
  raradiver::v1::LinkHash hash;
  hash.set_hash(bytes);
  return hash;
}

// An empty argument still adds an entry for its chain, only with an empty hash. The store answers
// that with a "lacks its" database error, whereas a chain with no entry at all makes GetHash throw
// a ClientException.
FPUserSigchainTails UserTails(const std::string& user, const std::string& account) {
  return FPUserSigchainTails({{ChainType::USER, Hash(user)}, {ChainType::ACCOUNT, Hash(account)}});
}

// Holds no USER entry, just as UserTails holds no GROUP entry. The test of tails from the wrong
// entity depends on both gaps.
FPGroupSigchainTails GroupTails(const std::string& group, const std::string& account,
                                const std::string& groupkeys) {
  return FPGroupSigchainTails({{ChainType::GROUP, Hash(group)},
                               {ChainType::ACCOUNT, Hash(account)},
                               {ChainType::GROUPKEYS, Hash(groupkeys)}});
}

// A prefixed Ed25519 key whose 32 key bytes are all `fill`.
jexobox::signing::PublicKey Key(uint8_t fill) {
  jexobox::signing::PublicKey key;
  // The fill covers the whole array, so the two prefix bytes must be written after it. Key(0xab)
  // gives 01 01 followed by 32 bytes of ab, with index 33 as the last byte.
  key.fill(fill);
  key[0] = 1;
  key[1] = 1;
  return key;
}

// Record fields return keys as strings. Building from the iterator range keeps the prefix and any
// zero bytes, so the comparison covers the full key.
std::string Bytes(const jexobox::signing::PublicKey& key) {
  return std::string(key.begin(), key.end());
}

// Gives each test a fresh in-memory database with one store on it. The database has to be opened
// before the store is built, because the store's constructor needs a connection and throws without
// one.
class SQLContactStorageTest : public ::testing::Test {
 protected:
  SQLContactStorageTest() {
    user_.OpenDatabaseInMemory();
    store_ = std::make_unique<SQLContactStorage>(&user_.gctx);
  }

  // Returns the lines logged under one method of the store, each as a level letter and its
  // message, such as "D uid: user-2 cloud_id: GOVERNMENT". Filtering by function keeps the other
  // calls of a test out of the result.
  std::vector<std::string> Logged(const std::string& function) const {
    return testing::LoggedLevelsAndMessages(user_.logger, "SQLContactStorage", function);
  }

  // Runs SQL of the test's own on the store's connection, as another writer
  // of the same database would.
  template <typename... Args>
  void ExecOnDB(const std::string& sql, const Args&... args) {
    // The connection is looked up on each call, so after a test reopens the database the statement
    // runs on the new one. The arguments fill the ? placeholders in order.
    user_.gctx.GetDBConn()->Exec(sql, args...);
  }

  // Reads the one user that most tests write. An empty optional means there is no such row, while
  // a row that cannot be read throws instead.
  std::optional<raradiver::v1::ContactUserRecord> GetUser(uint32_t cloud = kCommercial) {
    return store_->GetContactUserRecord(user_.ctx, uid_, cloud);
  }

  // Every read of the store under `cloud`, by the name it logs under.
  std::vector<std::pair<std::string, std::function<void()>>> Reads(uint32_t cloud = kCommercial) {
    // The results are dropped, since callers only care whether a read throws. The lambdas reach
    // store_ through the fixture when they run, so they follow a store that a test has replaced.
    // The email read ignores the cloud, as addresses are not stored per cloud.
    return {
        {"GetContactUserRecord", [this, cloud] { GetUser(cloud); }},
        {"GetContactDeviceRecord",
         [this, cloud] { store_->GetContactDeviceRecord(user_.ctx, uid_, cloud, device_); }},
        {"GetContactDeviceRecordsForUser",
         [this, cloud] { store_->GetContactDeviceRecordsForUser(user_.ctx, uid_, cloud); }},
        {"GetContactGroupRecord",
         [this, cloud] { store_->GetContactGroupRecord(user_.ctx, gid_, cloud); }},
        {"GetVerifiedEmailRecord",
         [this] { store_->GetVerifiedEmailRecord(user_.ctx, "bob@example.com"); }},
    };
  }

  // Declared before store_ so that it is destroyed after it: the store works through a pointer to
  // this object's gctx.
  testing::TestUserContext user_;
  std::unique_ptr<SQLContactStorage> store_;
  const UserID uid_{"user-2"};
  const GroupID gid_{"group-7"};
  const JBDeviceID device_{"0123456789abcdef0123456789abcdef"};
};

TEST_F(SQLContactStorageTest, UserRecordCountsMeetingsAndKeepsItsFirstTime) {
  // The last argument says whether the write counts as a meeting. Two flagged writes take the
  // count from nothing to 1 and then to 2.
  store_->CreateContactUserRecord(user_.ctx, uid_, kCommercial, 100 * kSecond,
                                  UserTails("u1", "a1"), true);
  store_->CreateContactUserRecord(user_.ctx, uid_, kCommercial, 200 * kSecond,
                                  UserTails("u2", "a2"), true);

  auto record = GetUser();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->uid().uid(), "user-2");
  EXPECT_EQ(record->cloud_id().id(), kCommercial);
  EXPECT_EQ(record->meeting_count(), 2u);
  // The creation time stays at the first write's 100 seconds, while the modification time and the
  // tails follow the second write.
  EXPECT_EQ(record->ctime().time(), 100 * kSecond);
  EXPECT_EQ(record->mtime().time(), 200 * kSecond);
  EXPECT_EQ(record->user_chain_tail().hash(), "u2");
  EXPECT_EQ(record->account_chain_tail().hash(), "a2");
  // An absent message field would also read as time 0, so presence is asserted separately: the
  // record carries last_synced explicitly, set to the epoch.
  ASSERT_TRUE(record->has_last_synced());
  EXPECT_EQ(record->last_synced().time(), 0);
  EXPECT_FALSE(record->has_signed_by());

  // An unflagged write still replaces the tails and the modification time. Only the count is left
  // alone, so it stays at 2.
  store_->CreateContactUserRecord(user_.ctx, uid_, kCommercial, 300 * kSecond,
                                  UserTails("u3", "a3"), false);
  record = GetUser();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->meeting_count(), 2u);
  EXPECT_EQ(record->ctime().time(), 100 * kSecond);
  EXPECT_EQ(record->mtime().time(), 300 * kSecond);
  EXPECT_EQ(record->user_chain_tail().hash(), "u3");
}

TEST_F(SQLContactStorageTest, UnflaggedNewUserHasAnExplicitZeroCount) {
  store_->CreateContactUserRecord(user_.ctx, uid_, kGovernment, 5 * kSecond, UserTails("u", "a"),
                                  false);
  const auto record = GetUser(kGovernment);
  ASSERT_TRUE(record.has_value());
  // An unset count would read as 0 too, so only the presence check shows that the zero is really
  // in the record.
  EXPECT_TRUE(record->has_meeting_count());
  EXPECT_EQ(record->meeting_count(), 0u);
  // The same uid in another cloud is another contact.
  EXPECT_FALSE(GetUser(kCommercial).has_value());
}

TEST_F(SQLContactStorageTest, UserAndGroupKeepASigningKidWrittenByOthers) {
  store_->CreateContactUserRecord(user_.ctx, uid_, kCommercial, kSecond, UserTails("u", "a"), true);
  store_->CreateContactGroupRecord(user_.ctx, gid_, kCommercial, kSecond,
                                   GroupTails("g", "a", "k"));
  // The store's write methods take no signing kid, so the test sets it directly. The UPDATE has no
  // WHERE clause, which is enough with a single row in each table.
  ExecOnDB("UPDATE user_contact_records SET signing_kid=?;", std::string("kid-u"));
  ExecOnDB("UPDATE group_contact_records SET signing_kid=?;", std::string("kid-g"));
  // Writing the same contact again must update the row in place. Deleting and inserting it anew
  // would lose the kid, a column this write has no value for.
  store_->CreateContactUserRecord(user_.ctx, uid_, kCommercial, kSecond, UserTails("u", "a"), true);
  store_->CreateContactGroupRecord(user_.ctx, gid_, kCommercial, kSecond,
                                   GroupTails("g", "a", "k"));

  EXPECT_EQ(GetUser()->signed_by().key_bytes(), "kid-u");
  EXPECT_EQ(store_->GetContactGroupRecord(user_.ctx, gid_, kCommercial)->signed_by().key_bytes(),
            "kid-g");
}

TEST_F(SQLContactStorageTest, GroupRecordRoundTripsAndKeepsItsFirstTime) {
  store_->CreateContactGroupRecord(user_.ctx, gid_, kGovernment, 10 * kSecond,
                                   GroupTails("g1", "a1", "k1"));
  // The second write differs in all three tails and in time, so each value checked below shows
  // which write it came from.
  store_->CreateContactGroupRecord(user_.ctx, gid_, kGovernment, 20 * kSecond,
                                   GroupTails("g2", "a2", "k2"));

  const auto record = store_->GetContactGroupRecord(user_.ctx, gid_, kGovernment);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->group_id().gid(), "group-7");
  EXPECT_EQ(record->cloud_id().id(), kGovernment);
  EXPECT_EQ(record->group_chain_tail().hash(), "g2");
  EXPECT_EQ(record->account_chain_tail().hash(), "a2");
  EXPECT_EQ(record->groupkeys_chain_tail().hash(), "k2");
  EXPECT_EQ(record->ctime().time(), 10 * kSecond);
  EXPECT_EQ(record->mtime().time(), 20 * kSecond);
  ASSERT_TRUE(record->has_last_synced());
  EXPECT_EQ(record->last_synced().time(), 0);
  EXPECT_FALSE(record->has_signed_by());
  // The cloud id is part of what identifies a group, so the same gid under the other cloud finds
  // nothing.
  EXPECT_FALSE(store_->GetContactGroupRecord(user_.ctx, gid_, kCommercial).has_value());
}

TEST_F(SQLContactStorageTest, AVerifiedAddressNamesTheLastEntityVerifiedBehindIt) {
  const std::string address = "bob@example.com";
  // An address never recorded is an empty optional, not an error and not an empty id.
  EXPECT_FALSE(store_->GetVerifiedEmailRecord(user_.ctx, address).has_value());

  // Entity ids are serialised messages: any byte, zero included.
  const std::string first("\x0a\x03u-b\x00'", 7);
  // The length 7 given above is needed because the bytes include a zero, where a plain literal
  // would end. The id read back must equal all seven bytes, the quote after the zero included.
  store_->CreateVerifiedEmailRecord(user_.ctx, address, first);
  EXPECT_EQ(store_->GetVerifiedEmailRecord(user_.ctx, address), first);
  // There is one row per address, so a second verification replaces the entity id instead of
  // adding another row or being refused.
  store_->CreateVerifiedEmailRecord(user_.ctx, address, "second");
  EXPECT_EQ(store_->GetVerifiedEmailRecord(user_.ctx, address), "second");
  EXPECT_FALSE(store_->GetVerifiedEmailRecord(user_.ctx, "carol@example.com").has_value());
  // The address is matched as data. Pasted into the statement text, this one would close the
  // literal and make the condition true for the row stored above.
  EXPECT_FALSE(store_->GetVerifiedEmailRecord(user_.ctx, "' OR 1=1 --").has_value());
}

// Only a missing row is nothing: a read that fails would otherwise pass for
// a contact never met, or an address never verified, whose keys are then
// checked against nothing. Each table goes while the others stay readable.
TEST_F(SQLContactStorageTest, AReadThatFailsThrowsWhileTheOtherTablesStayReadable) {
  // Pairs a table to drop with the reads that depend on it, named as in Reads().
  struct Case {
    const char* table;
    std::vector<std::string> failing;
  };
  // The device table serves two reads, the single lookup and the list, so both are expected to
  // fail when it goes.
  const Case cases[] = {
      {"user_contact_records", {"GetContactUserRecord"}},
      {"device_contact_records", {"GetContactDeviceRecord", "GetContactDeviceRecordsForUser"}},
      {"group_contact_records", {"GetContactGroupRecord"}},
      {"email_contact_records", {"GetVerifiedEmailRecord"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    // The previous pass dropped a table, so each pass starts on a new database. The store is
    // rebuilt as well, because its constructor is what creates the tables there.
    user_.OpenDatabaseInMemory();
    store_ = std::make_unique<SQLContactStorage>(&user_.gctx);
    // Every table gets a row, so the reads that should still work have a real record to parse and
    // do not merely find nothing.
    store_->CreateContactUserRecord(user_.ctx, uid_, kCommercial, kSecond, UserTails("u", "a"),
                                    false);
    store_->CreateContactDeviceRecord(user_.ctx, uid_, kCommercial, device_, Key(1));
    store_->CreateContactGroupRecord(user_.ctx, gid_, kCommercial, kSecond,
                                     GroupTails("g", "a", "k"));
    store_->CreateVerifiedEmailRecord(user_.ctx, "bob@example.com", "bob's entity");
    // The statement text is the test's own; nothing outside goes into it.
    ExecOnDB(std::string("DROP TABLE ") + c.table + ";");
    // All five reads run in each pass, and those not listed as failing must succeed. That would
    // catch a read that had come to depend on another table.
    for (const auto& [name, read] : Reads()) {
      if (std::find(c.failing.begin(), c.failing.end(), name) != c.failing.end()) {
        // The fragment is SQLite's general error text, which it gives here for the absent table
        // when the statement is prepared.
        EXPECT_THAT(read, ThrowsInternalError<db::Error>(9001, 35, HasSubstr("SQL logic error")))
            << name;
      } else {
        EXPECT_NO_THROW(read()) << name;
      }
    }
  }
}

TEST_F(SQLContactStorageTest, TimesAreWholeSecondsTruncatedTowardZero) {
  struct Case {
    int64_t nanos;
    int64_t stored;
  };
  // Dividing by 1,000,000,000 and dropping the fraction turns 1,999,999,999 into 1 second. It
  // turns -999,999,999 into 0, where rounding down would give -1, a time the store refuses.
  for (const Case& c : {Case{-999'999'999, 0}, Case{0, 0}, Case{1'999'999'999, kSecond},
                        Case{1'700'000'000 * kSecond + 5, 1'700'000'000 * kSecond}}) {
    // Each pass overwrites the same two rows. The check uses mtime because a user's ctime would
    // stay at the value of the first pass.
    store_->CreateContactUserRecord(user_.ctx, uid_, kCommercial, c.nanos, UserTails("u", "a"),
                                    false);
    store_->UpdateContactDeviceRecord(user_.ctx, uid_, kCommercial, device_, Key(1), c.nanos);
    EXPECT_EQ(GetUser()->mtime().time(), c.stored) << c.nanos;
    EXPECT_EQ(store_->GetContactDeviceRecord(user_.ctx, uid_, kCommercial, device_)->mtime().time(),
              c.stored)
        << c.nanos;
  }
}

TEST_F(SQLContactStorageTest, TimeBeforeTheEpochThrowsAndWritesNothing) {
  // A full second before the epoch, so truncation leaves -1 and not 0. The checked narrowing to an
  // unsigned value then throws.
  constexpr int64_t kBefore = -kSecond;
  const std::vector<std::function<void()>> writes = {
      [&] {
        store_->CreateContactUserRecord(user_.ctx, uid_, kCommercial, kBefore, UserTails("u", "a"),
                                        true);
      },
      [&] {
        store_->UpdateContactDeviceRecord(user_.ctx, uid_, kCommercial, device_, Key(1), kBefore);
      },
      [&] {
        store_->CreateContactGroupRecord(user_.ctx, gid_, kCommercial, kBefore,
                                         GroupTails("g", "a", "k"));
      },
  };
  // Each write throws gsl::narrowing_error itself, not a database error, because the conversion
  // fails before any statement has changed a row.
  for (const auto& write : writes) {
    EXPECT_THAT(write, ::testing::ThrowsMessage<gsl::narrowing_error>("narrowing_error"));
  }
  // No row existed before the writes, so finding none now shows that no part of a refused write
  // was stored.
  EXPECT_FALSE(GetUser().has_value());
  EXPECT_FALSE(store_->GetContactDeviceRecord(user_.ctx, uid_, kCommercial, device_).has_value());
  EXPECT_FALSE(store_->GetContactGroupRecord(user_.ctx, gid_, kCommercial).has_value());
}

TEST_F(SQLContactStorageTest, CloudIdAboveTheIntRangeFailsWritesAndReads) {
  const std::vector<std::function<void()>> writes = {
      [&] {
        store_->CreateContactUserRecord(user_.ctx, uid_, kUnbindableCloud, kSecond,
                                        UserTails("u", "a"), true);
      },
      [&] {
        store_->UpdateContactDeviceRecord(user_.ctx, uid_, kUnbindableCloud, device_, Key(1),
                                          kSecond);
      },
      [&] {
        store_->CreateContactDeviceRecord(user_.ctx, uid_, kUnbindableCloud, device_, Key(1));
      },
      [&] {
        store_->CreateContactGroupRecord(user_.ctx, gid_, kUnbindableCloud, kSecond,
                                         GroupTails("g", "a", "k"));
      },
  };
  // The error comes from binding the id, so the text is the same for every table and names both
  // the value and the limit.
  for (const auto& write : writes) {
    EXPECT_THAT(write, ThrowsInternalError<db::Error>(9001, 35, kUnbindableText));
  }

  // Reads refuse the id as well. Returning nothing would make a lookup that never ran look like a
  // contact that was never met.
  for (const auto& [name, read] : Reads(kUnbindableCloud)) {
    if (name == "GetVerifiedEmailRecord") continue;  // keyed by address alone
    EXPECT_THAT(read, ThrowsInternalError<db::Error>(9001, 35, kUnbindableText)) << name;
  }
}

TEST_F(SQLContactStorageTest, TailsKeysAndIdsKeepTheirExactBytes) {
  // Explicit lengths keep the zero bytes: this is 00 01 00 and then "user", 7 bytes in all. Text
  // cut at the first zero would be empty here.
  const std::string user_tail("\x00\x01\x00user", 7);
  const std::string account_tail("acc\x00\xff", 5);
  const UserID uid(std::string("odd\x00uid", 7));
  auto key = Key(0);
  // With a fill of 0 the key has zeros from index 2 to 32. A last byte that is not zero shows that
  // nothing after them was lost.
  key[33] = 0x7f;
  const JBDeviceID device(std::string("\x00\x10\x20\x00", 4));

  store_->CreateContactUserRecord(user_.ctx, uid, kCommercial, kSecond,
                                  UserTails(user_tail, account_tail), true);
  store_->CreateContactDeviceRecord(user_.ctx, uid, kCommercial, device, key);

  const auto record = store_->GetContactUserRecord(user_.ctx, uid, kCommercial);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->uid().uid(), uid);
  EXPECT_EQ(record->user_chain_tail().hash(), user_tail);
  EXPECT_EQ(record->account_chain_tail().hash(), account_tail);
  // "odd" is what the stored uid would become if it were cut at its zero byte. Finding no row
  // shows that the column holds, and the lookup compares, the whole id.
  EXPECT_FALSE(store_->GetContactUserRecord(user_.ctx, UserID("odd"), kCommercial).has_value());

  // The list and the single lookup are both checked, so each of them must return the key and the
  // device id unshortened.
  const auto devices = store_->GetContactDeviceRecordsForUser(user_.ctx, uid, kCommercial);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].device_id().device_id(), device);
  EXPECT_EQ(devices[0].device_key().key(), Bytes(key));
  const auto one = store_->GetContactDeviceRecord(user_.ctx, uid, kCommercial, device);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->device_key().key(), Bytes(key));
}

TEST_F(SQLContactStorageTest, RawAndHexDeviceIdsAreTwoDevices) {
  const JBDeviceID raw(
      std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef", 16));
  const JBDeviceID hex(raw.ToHexString());
  // Confirms that the second id really is the hex spelling of the first, without which the rest of
  // the test would prove nothing.
  ASSERT_EQ(hex, "0123456789abcdef0123456789abcdef");

  store_->CreateContactDeviceRecord(user_.ctx, uid_, kCommercial, raw, Key(1));
  // If the store turned ids into hex before using them, this lookup would find the row just
  // written for the raw id.
  EXPECT_FALSE(store_->GetContactDeviceRecord(user_.ctx, uid_, kCommercial, hex).has_value());

  store_->CreateContactDeviceRecord(user_.ctx, uid_, kCommercial, hex, Key(2));
  const auto devices = store_->GetContactDeviceRecordsForUser(user_.ctx, uid_, kCommercial);
  // Two rows, each with its own key: the second create has not overwritten the first.
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(store_->GetContactDeviceRecord(user_.ctx, uid_, kCommercial, raw)->device_key().key(),
            Bytes(Key(1)));
  EXPECT_EQ(store_->GetContactDeviceRecord(user_.ctx, uid_, kCommercial, hex)->device_key().key(),
            Bytes(Key(2)));
}

TEST_F(SQLContactStorageTest, QuotesInIdsStayData) {
  // Placed inside a quoted literal, this text would end the literal and the statement and then
  // drop the table. Bound as a parameter it is an ordinary, if odd, id.
  const UserID uid("'); DROP TABLE user_contact_records; --");
  const GroupID gid("'); DROP TABLE group_contact_records; --");
  const JBDeviceID device("'); DROP TABLE device_contact_records; --");
  store_->CreateContactUserRecord(user_.ctx, uid, kCommercial, kSecond, UserTails("u", "a"), true);
  store_->UpdateContactDeviceRecord(user_.ctx, uid, kCommercial, device, Key(3), kSecond);
  store_->CreateContactGroupRecord(user_.ctx, gid, kCommercial, kSecond, GroupTails("g", "a", "k"));

  EXPECT_EQ(store_->GetContactUserRecord(user_.ctx, uid, kCommercial)->uid().uid(), uid);
  EXPECT_EQ(store_->GetContactDeviceRecord(user_.ctx, uid, kCommercial, device)->device_key().key(),
            Bytes(Key(3)));
  EXPECT_EQ(store_->GetContactGroupRecord(user_.ctx, gid, kCommercial)->group_id().gid(), gid);

  unsigned int tables = 0;
  // Counts the named tables in SQLite's own schema table, which would show fewer than three if one
  // of the ids had run as SQL.
  user_.gctx.GetDBConn()
      ->QueryRow(
          "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN "
          "('user_contact_records', 'device_contact_records', 'group_contact_records');")
      .Scan(&tables);
  EXPECT_EQ(tables, 3u);
}

TEST_F(SQLContactStorageTest, CreateDeviceResetsToTheEpochAndUpdateSetsTheTime) {
  // The row does not exist yet, so an update has to insert it as well as change it.
  store_->UpdateContactDeviceRecord(user_.ctx, uid_, kCommercial, device_, Key(1), 50 * kSecond);
  auto record = store_->GetContactDeviceRecord(user_.ctx, uid_, kCommercial, device_);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->uid().uid(), "user-2");
  EXPECT_EQ(record->cloud_id().id(), kCommercial);
  EXPECT_EQ(record->device_id().device_id(), device_);
  EXPECT_EQ(record->mtime().time(), 50 * kSecond);
  EXPECT_EQ(record->device_key().key(), Bytes(Key(1)));

  // Creating a device that is already stored is accepted. It replaces the key and sets the time
  // back to 0, dropping the 50 seconds stored above.
  store_->CreateContactDeviceRecord(user_.ctx, uid_, kCommercial, device_, Key(2));
  record = store_->GetContactDeviceRecord(user_.ctx, uid_, kCommercial, device_);
  ASSERT_TRUE(record.has_value());
  // Presence is asserted first, because an absent time would read as 0 as well.
  ASSERT_TRUE(record->has_mtime());
  EXPECT_EQ(record->mtime().time(), 0);
  EXPECT_EQ(record->device_key().key(), Bytes(Key(2)));

  store_->UpdateContactDeviceRecord(user_.ctx, uid_, kCommercial, device_, Key(3), 60 * kSecond);
  record = store_->GetContactDeviceRecord(user_.ctx, uid_, kCommercial, device_);
  EXPECT_EQ(record->mtime().time(), 60 * kSecond);
  EXPECT_EQ(record->device_key().key(), Bytes(Key(3)));
}

TEST_F(SQLContactStorageTest, DevicesOfAUserComeMostRecentFirst) {
  // A user without devices gives an empty list and no error.
  EXPECT_THAT(store_->GetContactDeviceRecordsForUser(user_.ctx, uid_, kCommercial), IsEmpty());

  const JBDeviceID old_device("old"), new_device("new"), unconfirmed("unconfirmed");
  // Rows go in with times 10, 0 and 90 seconds, so the expected order of 90, 10, 0 is not the
  // order of insertion. A created device has time 0 and therefore comes last.
  store_->UpdateContactDeviceRecord(user_.ctx, uid_, kCommercial, old_device, Key(1), 10 * kSecond);
  store_->CreateContactDeviceRecord(user_.ctx, uid_, kCommercial, unconfirmed, Key(2));
  store_->UpdateContactDeviceRecord(user_.ctx, uid_, kCommercial, new_device, Key(3), 90 * kSecond);
  // Another user's and another cloud's devices are not listed.
  store_->UpdateContactDeviceRecord(user_.ctx, UserID("user-3"), kCommercial, device_, Key(4),
                                    99 * kSecond);
  // This row and the one for user-3 carry 99 seconds, the latest time of all. If either slipped
  // past the user or cloud condition, it would head the list.
  store_->UpdateContactDeviceRecord(user_.ctx, uid_, kGovernment, device_, Key(5), 99 * kSecond);

  const auto devices = store_->GetContactDeviceRecordsForUser(user_.ctx, uid_, kCommercial);
  std::vector<std::string> ids;
  for (const auto& device : devices) {
    EXPECT_EQ(device.uid().uid(), "user-2");
    EXPECT_EQ(device.cloud_id().id(), kCommercial);
    ids.push_back(device.device_id().device_id());
  }
  EXPECT_THAT(ids, ElementsAre("new", "old", "unconfirmed"));
  EXPECT_EQ(devices[0].mtime().time(), 90 * kSecond);
  EXPECT_EQ(devices[0].device_key().key(), Bytes(Key(3)));
  EXPECT_EQ(devices[2].mtime().time(), 0);
}

TEST_F(SQLContactStorageTest, UserRowWithoutAccountTailReadsWithoutIt) {
  // A user may be stored without an account tail, though a group may not. An empty tail is
  // accepted here and the field is left unset on reading.
  store_->CreateContactUserRecord(user_.ctx, uid_, kCommercial, kSecond, UserTails("u", ""), true);
  auto record = GetUser();
  ASSERT_TRUE(record.has_value());
  EXPECT_FALSE(record->has_account_chain_tail());

  // NULL has to read the same way as the empty value, and the required user tail must still come
  // through.
  ExecOnDB("UPDATE user_contact_records SET account_chain_tail=NULL;");
  record = GetUser();
  ASSERT_TRUE(record.has_value());
  EXPECT_FALSE(record->has_account_chain_tail());
  EXPECT_EQ(record->user_chain_tail().hash(), "u");
}

// A user is checked by its user-chain tail and a group by all three of its
// tails. A record without one is refused and leaves the stored one as it
// was; a stored row that lost one (another writer, a damaged database) is
// there, so it fails the read rather than passing for a contact never met.
TEST_F(SQLContactStorageTest, ARowWithoutARequiredTailIsRefusedAndFailsTheRead) {
  // Each case empties one required column: the write that tries to store it so, the read that must
  // notice it, and the table named in the error.
  struct Case {
    const char* column;
    std::function<void()> write;
    std::function<void()> read;
    const char* table;
  };
  const auto user_write = [this](const std::string& user) {
    // The lambda runs long after user_write has returned, so it copies the string. A captured
    // reference would be left dangling.
    return [this, user] {
      store_->CreateContactUserRecord(user_.ctx, uid_, kCommercial, kSecond, UserTails(user, "a"),
                                      true);
    };
  };
  const auto group_write = [this](const std::string& group, const std::string& account,
                                  const std::string& groupkeys) {
    return [this, group, account, groupkeys] {
      store_->CreateContactGroupRecord(user_.ctx, gid_, kCommercial, kSecond,
                                       GroupTails(group, account, groupkeys));
    };
  };
  const auto user_read = [this] { GetUser(); };
  const auto group_read = [this] { store_->GetContactGroupRecord(user_.ctx, gid_, kCommercial); };
  // The user's account tail is not among the cases because that column is optional. For a group
  // the same column is required.
  const Case cases[] = {
      {"user_chain_tail", user_write(""), user_read, "user_contact_records"},
      {"group_chain_tail", group_write("", "a", "k"), group_read, "group_contact_records"},
      {"account_chain_tail", group_write("g", "", "k"), group_read, "group_contact_records"},
      {"groupkeys_chain_tail", group_write("g", "a", ""), group_read, "group_contact_records"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    // One matcher serves the write and the read, since both report the lack with the same words
    // and codes.
    const auto lacking = ThrowsInternalError<db::Error>(
        9001, 35, std::string("a row of ") + c.table + " lacks its " + c.column);
    // Tried on empty tables first, so a refused write that still left a row behind would show in
    // the two checks that follow.
    EXPECT_THAT(c.write, lacking);
    EXPECT_FALSE(GetUser().has_value());
    EXPECT_FALSE(store_->GetContactGroupRecord(user_.ctx, gid_, kCommercial).has_value());

    store_->CreateContactUserRecord(user_.ctx, uid_, kCommercial, kSecond, UserTails("u", "a"),
                                    true);
    store_->CreateContactGroupRecord(user_.ctx, gid_, kCommercial, kSecond,
                                     GroupTails("g", "a", "k"));
    // Tried again over good rows: a refused write must leave the earlier record as it was, neither
    // half updated nor removed.
    EXPECT_THAT(c.write, lacking);
    EXPECT_EQ(GetUser()->user_chain_tail().hash(), "u");
    EXPECT_EQ(
        store_->GetContactGroupRecord(user_.ctx, gid_, kCommercial)->account_chain_tail().hash(),
        "a");

    // Both ways of lacking a tail are set on the same row in turn, and each must fail the read in
    // the same way.
    for (const char* gone : {"''", "NULL"}) {
      // The statement text is the test's own; nothing outside goes into it.
      ExecOnDB(std::string("UPDATE ") + c.table + " SET " + c.column + "=" + gone + ";");
      EXPECT_THAT(c.read, lacking) << gone;
    }
    // The next case expects to find no rows after its first refused write, so both tables are
    // emptied here.
    ExecOnDB("DELETE FROM user_contact_records;");
    ExecOnDB("DELETE FROM group_contact_records;");
  }
}

TEST_F(SQLContactStorageTest, TailsOfTheWrongEntityThrowBeforeWriting) {
  // Group tails have no USER entry, so looking it up throws a ClientException. The type and codes
  // differ from the database errors elsewhere, which shows the failure comes before the statement.
  EXPECT_THAT(
      [&] {
        store_->CreateContactUserRecord(user_.ctx, uid_, kCommercial, kSecond,
                                        GroupTails("g", "a", "k"), true);
      },
      ThrowsInternalError<ClientException>(1, 163,
                                           "GetHash: Cannot find hash for chain_type=USER"));
  // User tails lack both GROUP and GROUPKEYS, and the error names GROUP, the lookup that fails
  // first.
  EXPECT_THAT(
      [&] {
        store_->CreateContactGroupRecord(user_.ctx, gid_, kCommercial, kSecond,
                                         UserTails("u", "a"));
      },
      ThrowsInternalError<ClientException>(1, 163,
                                           "GetHash: Cannot find hash for chain_type=GROUP"));
  EXPECT_FALSE(GetUser().has_value());
  EXPECT_FALSE(store_->GetContactGroupRecord(user_.ctx, gid_, kCommercial).has_value());
}

// A stored time that no record can hold fails the read with a database
// error that says which table could not be read.
TEST_F(SQLContactStorageTest, StoredTimesOutOfRangeFailTheRead) {
  // The first member is an SQL expression pasted into the UPDATE below, which is why the plain
  // text values carry their own quotes.
  struct Case {
    const char* when;
    std::string user_error;
    std::string device_error;
  };
  // The message quotes the time as a count of seconds, not as the stored text.
  const auto out_of_range = [](const std::string& table, const std::string& seconds) {
    return "a row of " + table + " holds a time out of range: '" + seconds + "'";
  };
  // A signed 64-bit count of nanoseconds ends near 9,223,372,036 seconds, far below the
  // 253,402,300,799 of year 9999. Text that is no time at all has no seconds value, so the message
  // quotes an empty string.
  const Case cases[] = {
      {"DATETIME(-5, 'unixepoch')", out_of_range("user_contact_records", "-5"),
       out_of_range("device_contact_records", "-5")},
      // Year 9999 in seconds is beyond the nanoseconds a signed 64-bit time
      // holds.
      {"'9999-12-31 23:59:59'", out_of_range("user_contact_records", "253402300799"),
       out_of_range("device_contact_records", "253402300799")},
      {"'not a time'", out_of_range("user_contact_records", ""),
       out_of_range("device_contact_records", "")},
  };
  store_->CreateContactUserRecord(user_.ctx, uid_, kCommercial, kSecond, UserTails("u", "a"), true);
  store_->CreateContactDeviceRecord(user_.ctx, uid_, kCommercial, device_, Key(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    // The statement text is the test's own; nothing outside goes into it.
    ExecOnDB(std::string("UPDATE user_contact_records SET ctime=") + c.when + ";");
    ExecOnDB(std::string("UPDATE device_contact_records SET mtime=") + c.when + ";");
    // The user row fails on its ctime and the device row on its mtime. The device list must fail
    // just as the single lookup does.
    EXPECT_THAT([&] { GetUser(); },
                ThrowsInternalError<UnreadableContactRecord>(9001, 35, c.user_error));
    EXPECT_THAT([&] { store_->GetContactDeviceRecord(user_.ctx, uid_, kCommercial, device_); },
                ThrowsInternalError<UnreadableContactRecord>(9001, 35, c.device_error));
    EXPECT_THAT([&] { store_->GetContactDeviceRecordsForUser(user_.ctx, uid_, kCommercial); },
                ThrowsInternalError<UnreadableContactRecord>(9001, 35, c.device_error));
  }
}

// Rows as older releases or other writers leave them: each reads as
// unreadable, and writing the record again (as the user's acknowledgement
// does) mends it so that it reads again. Only a first time that does not
// read takes the write's time; the count and the kid another writer left
// stay, and the other table is untouched.
TEST_F(SQLContactStorageTest, AnUnreadableRowIsMendedWhenWrittenAgain) {
  const auto group = [this] { return store_->GetContactGroupRecord(user_.ctx, gid_, kCommercial); };
  for (const testing::DamagedContactRow& c : testing::DamagedContactRows()) {
    SCOPED_TRACE(c.table + " " + c.damage);
    // Both tables get a row, though each case damages only one. The other row shows that damage
    // and mending stay within their own table.
    store_->CreateContactUserRecord(user_.ctx, uid_, kCommercial, kSecond, UserTails("u", "a"),
                                    true);
    store_->CreateContactGroupRecord(user_.ctx, gid_, kCommercial, kSecond,
                                     GroupTails("g", "a", "k"));
    // The kid is set before the damage, so that its presence at the end shows the mending write
    // kept it.
    ExecOnDB("UPDATE user_contact_records SET signing_kid='kid';");
    ExecOnDB("UPDATE group_contact_records SET signing_kid='kid';");
    testing::Damage(*user_.gctx.GetDBConn(), c);
    const bool user_row = c.user();
    if (user_row) {
      // The row must be reported as unreadable before it is written again, otherwise the later
      // checks would not show that anything was mended.
      EXPECT_THROW(GetUser(), UnreadableContactRecord);
    } else {
      EXPECT_THROW(group(), UnreadableContactRecord);
    }

    // Both records are written again at 50 seconds without counting a meeting, so the count should
    // remain 1 and any time of 50 must come from this write.
    store_->CreateContactUserRecord(user_.ctx, uid_, kCommercial, 50 * kSecond,
                                    UserTails("u2", "a2"), false);
    store_->CreateContactGroupRecord(user_.ctx, gid_, kCommercial, 50 * kSecond,
                                     GroupTails("g2", "a2", "k2"));
    const auto user = GetUser();
    const auto group_record = group();
    ASSERT_TRUE(user.has_value());
    ASSERT_TRUE(group_record.has_value());
    EXPECT_EQ(user->user_chain_tail().hash(), "u2");
    EXPECT_EQ(group_record->groupkeys_chain_tail().hash(), "k2");
    // A prefix test: rfind with position 0 can match only at the start. It picks the cases whose
    // description begins with "ctime".
    const bool ctime_damaged = c.damage.rfind("ctime", 0) == 0;
    // For a user row with a damaged ctime the first time becomes 50 seconds. For other damage, or
    // damage to the group row, the original 1 second stays.
    EXPECT_EQ(user->ctime().time(), (user_row && ctime_damaged ? 50 : 1) * kSecond);
    EXPECT_EQ(user->meeting_count(), 1u);
    EXPECT_EQ(user->signed_by().key_bytes(), "kid");
    EXPECT_EQ(user->last_synced().time(), 0);
    EXPECT_EQ(group_record->ctime().time(), (!user_row && ctime_damaged ? 50 : 1) * kSecond);
    EXPECT_EQ(group_record->signed_by().key_bytes(), "kid");
    // Without this the next pass would update these rows instead of inserting new ones, and would
    // start from a count of 1 and old times.
    ExecOnDB("DELETE FROM user_contact_records;");
    ExecOnDB("DELETE FROM group_contact_records;");
  }
}

// Red team: a meeting count another writer left negative, or beyond what
// the count holds, makes the row as unreadable as a missing tail: the read
// says so (so that the fingerprint check reports a change), and writing the
// record again replaces the row.
TEST_F(SQLContactStorageTest, AMeetingCountOutOfRangeIsAnUnreadableRowThatAWriteMends) {
  // The values are one below zero, one above the signed 32-bit maximum, and the unsigned 32-bit
  // maximum. The last two would fit an unsigned count, yet they are refused as well.
  for (const char* count : {"-1", "2147483648", "4294967295"}) {
    SCOPED_TRACE(count);
    store_->CreateContactUserRecord(user_.ctx, uid_, kCommercial, kSecond, UserTails("u", "a"),
                                    true);
    // The statement text is the test's own; nothing outside goes into it.
    ExecOnDB(std::string("UPDATE user_contact_records SET meeting_count=") + count + ";");
    EXPECT_THROW(GetUser(), UnreadableContactRecord);

    // The write has to cope with the stored count it finds. If it failed on that value as the read
    // does, the row could never be mended.
    EXPECT_NO_THROW(store_->CreateContactUserRecord(user_.ctx, uid_, kCommercial, 50 * kSecond,
                                                    UserTails("u2", "a2"), false));
    // Declared outside the macro so that the value assigned inside it can still be checked
    // afterwards.
    std::optional<raradiver::v1::ContactUserRecord> user;
    EXPECT_NO_THROW(user = GetUser());
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ(user->user_chain_tail().hash(), "u2");
    ExecOnDB("DELETE FROM user_contact_records;");
  }
}

TEST_F(SQLContactStorageTest, DeviceListWithARowThatCannotBeReadThrows) {
  // The good device has the later time and so would be listed first. The call must still throw as
  // a whole and not return the part it could read.
  store_->UpdateContactDeviceRecord(user_.ctx, uid_, kCommercial, JBDeviceID("good"), Key(1),
                                    20 * kSecond);
  store_->UpdateContactDeviceRecord(user_.ctx, uid_, kCommercial, JBDeviceID("bad"), Key(2),
                                    10 * kSecond);
  // Only the row of "bad" is changed. The start of year 0 is 62,167,219,200 seconds before the
  // epoch, the figure that the error quotes.
  ExecOnDB("UPDATE device_contact_records SET mtime='0000-01-01 00:00:00' WHERE device_id=?;",
           std::string("bad"));

  EXPECT_THAT(
      [&] { store_->GetContactDeviceRecordsForUser(user_.ctx, uid_, kCommercial); },
      ThrowsInternalError<UnreadableContactRecord>(
          9001, 35, "a row of device_contact_records holds a time out of range: '-62167219200'"));
}

TEST_F(SQLContactStorageTest, OperationsLogTheirArguments) {
  const auto key = Key(0xab);
  store_->CreateContactUserRecord(user_.ctx, uid_, kGovernment, kSecond, UserTails("u", "a"), true);
  // Cloud 7 has no name, so the log prints the number in a placeholder. No row exists for it
  // either: the line is logged whatever the read finds.
  store_->GetContactUserRecord(user_.ctx, uid_, 7);
  // A device id of raw bytes is logged as hex, here 0102. The id made of hex digits in the next
  // call appears in the log unchanged.
  store_->UpdateContactDeviceRecord(user_.ctx, uid_, kCommercial, JBDeviceID("\x01\x02"), key,
                                    kSecond);
  store_->CreateContactDeviceRecord(user_.ctx, uid_, kCommercial, device_, key);
  store_->GetContactDeviceRecord(user_.ctx, uid_, kGovernment, device_);
  store_->GetContactDeviceRecordsForUser(user_.ctx, uid_, kCommercial);
  store_->CreateContactGroupRecord(user_.ctx, gid_, kCommercial, kSecond,
                                   GroupTails("g", "a", "k"));
  store_->GetContactGroupRecord(user_.ctx, gid_, kGovernment);

  // The whole key is logged, prefix included: 0101 and then 32 times ab, 68 digits for 34 bytes.
  std::string key_hex = "0101";
  for (int i = 0; i < 32; ++i) key_hex += "ab";
  // ElementsAre with one element also requires that the operation logged nothing else. The wording
  // and punctuation differ between methods, and each is matched exactly.
  EXPECT_THAT(Logged("CreateContactUserRecord"), ElementsAre("D uid: user-2 cloud_id: GOVERNMENT"));
  EXPECT_THAT(Logged("GetContactUserRecord"),
              ElementsAre("D uid: user-2 cloud_id <unknown Cloud ID: 7>"));
  EXPECT_THAT(
      Logged("UpdateContactDeviceRecord"),
      ElementsAre("D uid: user-2 cloud_id: COMMERCIAL device_id: 0102 device_key: " + key_hex));
  EXPECT_THAT(Logged("CreateContactDeviceRecord"),
              ElementsAre("D uid: user-2 cloud_id: COMMERCIAL device_id: "
                          "0123456789abcdef0123456789abcdef device_key: " +
                          key_hex));
  // A device without a row: the opening line only.
  EXPECT_THAT(Logged("GetContactDeviceRecord"),
              ElementsAre("D uid: user-2 cloud_id: GOVERNMENT device_id: "
                          "0123456789abcdef0123456789abcdef"));
  EXPECT_THAT(Logged("GetContactDeviceRecordsForUser"),
              ElementsAre("D uid: user-2 cloud_id: COMMERCIAL"));
  EXPECT_THAT(Logged("CreateContactGroupRecord"),
              ElementsAre("D group_id: group-7, cloud_id: COMMERCIAL"));
  EXPECT_THAT(Logged("GetContactGroupRecord"),
              ElementsAre("D group_id: group-7 cloud_id GOVERNMENT"));
}

TEST_F(SQLContactStorageTest, WithoutAConnectionWritesAndReadsThrow) {
  // The store was built while a connection existed, so this covers losing it later. The
  // constructor's own failure has a separate test.
  user_.gctx.ClearDBConn();
  // The error comes from the context when it is asked for its connection, so its type and codes
  // are not those of a database error.
  const auto missing =
      ThrowsInternalError<InternalError>(1, 70, "GlobalContext: db_conn_ is a nullptr");
  EXPECT_THAT(
      [&] {
        store_->CreateContactUserRecord(user_.ctx, uid_, kCommercial, kSecond, UserTails("u", "a"),
                                        true);
      },
      missing);
  EXPECT_THAT(
      [&] {
        store_->UpdateContactDeviceRecord(user_.ctx, uid_, kCommercial, device_, Key(1), kSecond);
      },
      missing);
  EXPECT_THAT(
      [&] { store_->CreateContactDeviceRecord(user_.ctx, uid_, kCommercial, device_, Key(1)); },
      missing);
  EXPECT_THAT(
      [&] {
        store_->CreateContactGroupRecord(user_.ctx, gid_, kCommercial, kSecond,
                                         GroupTails("g", "a", "k"));
      },
      missing);

  // Includes the email read, so all five reads report the absent connection instead of returning
  // nothing.
  for (const auto& [name, read] : Reads()) EXPECT_THAT(read, missing) << name;

  // A connection opened later is used by the same store.
  user_.OpenDatabaseInMemory();
  // The new database has no tables, because those are created by the store's constructor, which
  // has not run again. Failing to prepare the INSERT shows that the store did reach the new
  // connection.
  EXPECT_THAT(
      [&] { store_->CreateContactDeviceRecord(user_.ctx, uid_, kCommercial, device_, Key(1)); },
      ThrowsInternalError<db::Error>(
          9001, 35, ::testing::StartsWith("Prepare: INSERT INTO device_contact_records")));
}

// A database written before addresses were recorded has the three contact
// tables alone; a store opened on it adds the fourth and keeps the rows.
TEST(SQLContactStorageConstructionTest, ADatabaseWithoutVerifiedAddressesGainsTheirTable) {
  testing::TestUserContext user;
  user.OpenDatabaseInMemory();
  // This temporary store creates the tables, writes one row and is gone at the end of the
  // statement. The row stays because the database belongs to the user context.
  SQLContactStorage(&user.gctx)
      .CreateContactUserRecord(user.ctx, UserID("u"), kCommercial, kSecond, UserTails("u", "a"),
                               false);
  // Leaves the three contact tables alone, which is the state an older database is in when a store
  // is opened on it.
  user.gctx.GetDBConn()->Exec("DROP TABLE email_contact_records;");

  // The constructor adds the table that is not there and must accept those that are. The user row
  // read next shows that they were not recreated.
  SQLContactStorage store(&user.gctx);
  EXPECT_TRUE(store.GetContactUserRecord(user.ctx, UserID("u"), kCommercial).has_value());
  EXPECT_FALSE(store.GetVerifiedEmailRecord(user.ctx, "u@example.com").has_value());
  // Writing and reading back shows that the added table can be used, beyond merely being present.
  store.CreateVerifiedEmailRecord(user.ctx, "u@example.com", "id");
  EXPECT_EQ(store.GetVerifiedEmailRecord(user.ctx, "u@example.com"), "id");
}

TEST(SQLContactStorageConstructionTest, WithoutAConnectionThrowsAndASecondStoreKeepsTheRows) {
  testing::TestUserContext user;
  // The context has no database yet, so the failure has to come from the constructor itself and
  // not from the first read or write.
  EXPECT_THAT([&] { SQLContactStorage store(&user.gctx); },
              ThrowsInternalError<InternalError>(1, 70, "GlobalContext: db_conn_ is a nullptr"));

  user.OpenDatabaseInMemory();
  SQLContactStorage(&user.gctx)
      .CreateContactUserRecord(user.ctx, UserID("u"), kCommercial, kSecond, UserTails("u", "a"),
                               true);
  // A different store object on the same connection reads the row, so nothing depends on state
  // held in the first one. The record is returned by value and outlives the temporary store.
  const auto record =
      SQLContactStorage(&user.gctx).GetContactUserRecord(user.ctx, UserID("u"), kCommercial);
  ASSERT_TRUE(record.has_value());
  // Opening a second store leaves the count at 1: construction neither resets rows nor counts as a
  // meeting.
  EXPECT_EQ(record->meeting_count(), 1u);
}

}  // namespace
}  // namespace jexobase::contacts
