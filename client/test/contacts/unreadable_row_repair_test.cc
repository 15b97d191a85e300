// Red team: a contact row another writer or an older release left
// unreadable, and the write that mends it. The write replaces what cannot be
// read; what still reads (when the contact was first met, how many meetings
// were counted, the kid another writer left) is the contact's history and
// stays. Damaging and mending the same row again and again leaves the tables
// as one mend does.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "contacts/sql_contact_storage.h"
#include "contacts/unreadable_contact_record.h"
#include "core/chain_type.h"
#include "keymaterial/fp_sigchain_tails.h"
#include "runtime/db/conn.h"
#include "support/damaged_contact_rows.h"
#include "support/long_run_rounds.h"
#include "support/test_user_context.h"

namespace jexobase::contacts {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr uint32_t kCommercial = 0;

raradiver::v1::LinkHash Hash(const std::string& bytes) {
  raradiver::v1::LinkHash hash;
  hash.set_hash(bytes);
  return hash;
}

FPUserSigchainTails UserTails(const std::string& user) {
  return FPUserSigchainTails({{ChainType::USER, Hash(user)}, {ChainType::ACCOUNT, Hash("a")}});
}

FPGroupSigchainTails GroupTails(const std::string& group) {
  return FPGroupSigchainTails({{ChainType::GROUP, Hash(group)},
                               {ChainType::ACCOUNT, Hash("a")},
                               {ChainType::GROUPKEYS, Hash("k")}});
}

class UnreadableRowRepairTest : public ::testing::Test {
 protected:
  UnreadableRowRepairTest() {
    user_.OpenDatabaseInMemory();
    store_ = std::make_unique<SQLContactStorage>(&user_.gctx);
  }

  // Met in three meetings from second 1 on; another writer left a kid.
  void MeetThreeTimes() {
    for (int i = 0; i < 3; ++i) {
      store_->CreateContactUserRecord(user_.ctx, uid_, kCommercial, (1 + i) * kSecond,
                                      UserTails("u"), true);
    }
    store_->CreateContactGroupRecord(user_.ctx, gid_, kCommercial, kSecond, GroupTails("g"));
    Exec("UPDATE user_contact_records SET signing_kid='kid';");
    Exec("UPDATE group_contact_records SET signing_kid='kid';");
  }

  // The user's acknowledgement: the current tails written at second 50.
  void Acknowledge() {
    store_->CreateContactUserRecord(user_.ctx, uid_, kCommercial, 50 * kSecond, UserTails("u2"),
                                    false);
    store_->CreateContactGroupRecord(user_.ctx, gid_, kCommercial, 50 * kSecond, GroupTails("g2"));
  }

  // The statement text is the test's own; nothing outside goes into it.
  void Exec(const std::string& sql) { user_.gctx.GetDBConn()->Exec(sql); }
  uint64_t Count(const std::string& sql) {
    uint64_t n = 0;
    user_.gctx.GetDBConn()->QueryRow(sql).Scan(&n);
    return n;
  }

  testing::TestUserContext user_;
  std::unique_ptr<SQLContactStorage> store_;
  const UserID uid_{"user-2"};
  const GroupID gid_{"group-7"};
};

// Each damaged form leaves the other columns readable: the mend takes the
// new tails and replaces only the damaged time, and keeps the first time,
// the meeting count and the kid where they still read.
TEST_F(UnreadableRowRepairTest, AMendKeepsWhatStillReads) {
  for (const testing::DamagedContactRow& c : testing::DamagedContactRows()) {
    SCOPED_TRACE(c.table + " " + c.damage);
    MeetThreeTimes();
    testing::Damage(*user_.gctx.GetDBConn(), c);
    Acknowledge();

    const auto user = store_->GetContactUserRecord(user_.ctx, uid_, kCommercial);
    const auto group = store_->GetContactGroupRecord(user_.ctx, gid_, kCommercial);
    ASSERT_TRUE(user.has_value());
    ASSERT_TRUE(group.has_value());
    EXPECT_EQ(user->user_chain_tail().hash(), "u2");
    EXPECT_EQ(group->group_chain_tail().hash(), "g2");
    const bool ctime_damaged = c.damage.rfind("ctime", 0) == 0;
    if (c.user()) {
      if (!ctime_damaged) {
        EXPECT_EQ(user->ctime().time(), kSecond) << "first meeting lost";
      }
      EXPECT_EQ(user->meeting_count(), 3u) << "meetings counted lost";
      EXPECT_TRUE(user->has_signed_by()) << "the kid another writer left lost";
    } else {
      if (!ctime_damaged) {
        EXPECT_EQ(group->ctime().time(), kSecond) << "first meeting lost";
      }
      EXPECT_TRUE(group->has_signed_by()) << "the kid another writer left lost";
    }
    Exec("DELETE FROM user_contact_records;");
    Exec("DELETE FROM group_contact_records;");
  }
}

// N and 4N cycles of damage and mend: one row per contact, and the database
// no larger after 4N cycles than after N.
TEST_F(UnreadableRowRepairTest, RepeatedDamageAndMendComeBackToOneRow) {
  MeetThreeTimes();
  const auto cycle = [this](std::size_t) {
    for (const testing::DamagedContactRow& c : testing::DamagedContactRows()) {
      testing::Damage(*user_.gctx.GetDBConn(), c);
      Acknowledge();
    }
  };
  constexpr std::size_t kN = 10;
  // The database may grow to its working size over the first batch; after
  // that it must stay there.
  std::optional<uint64_t> pages;
  testing::RunNThen4NRounds(kN, cycle, [&](std::size_t) {
    EXPECT_EQ(Count("SELECT COUNT(*) FROM user_contact_records;"), 1u);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM group_contact_records;"), 1u);
    if (pages) {
      EXPECT_EQ(Count("PRAGMA page_count;"), *pages);
    }
    pages = Count("PRAGMA page_count;");
  });
  EXPECT_NO_THROW(store_->GetContactUserRecord(user_.ctx, uid_, kCommercial));
  EXPECT_NO_THROW(store_->GetContactGroupRecord(user_.ctx, gid_, kCommercial));
}

}  // namespace
}  // namespace jexobase::contacts
