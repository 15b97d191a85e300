/*
 * Keeps contact records in four SQLite tables, turning nanosecond times into whole seconds on the
 * way in and back on the way out. Each public operation takes mutex_, logs and runs its
 * statements; the helpers in the unnamed namespace take no lock and rely on that. A user or group
 * write checks its tails and time before it touches the database, then repairs a first time that
 * does not read. A read scans a row as text, validates it and builds the record; a missing row
 * becomes an empty result, while a damaged one becomes an exception.
 */
#include "contacts/sql_contact_storage.h"

#include <charconv>
#include <gsl/narrow>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "contacts/unreadable_contact_record.h"
#include "core/enum_names.h"
#include "core/internal_error.h"
#include "runtime/db/conn.h"
#include "runtime/db/error.h"
#include "runtime/db/error_no_rows.h"
#include "runtime/global_context.h"
#include "zududur/cpp/public_key_hex.h"

namespace jexobase::contacts {
namespace {

// The store drops the fraction of a second: 1,700,000,000,999,999,999 ns is written as
// 1,700,000,000 s and reads back as 1,700,000,000,000,000,000 ns.
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// The tail columns accept NULL, and SQLite does not enforce the declared types and lengths, so the
// readers check the values themselves. IF NOT EXISTS leaves an existing table as it is: a changed
// column list here does not reach a database that already has the table. The primary key is also
// the conflict target of kUpsertUser.
const char* const kCreateUserTable =
    "CREATE TABLE IF NOT EXISTS `user_contact_records` (uid VARCHAR(64) NOT NULL,cloud_id INT NOT "
    "NULL,signing_kid VARCHAR(68) DEFAULT NULL,user_chain_tail VARCHAR(64) DEFAULT "
    "NULL,account_chain_tail VARCHAR(64) DEFAULT NULL,ctime DATETIME(6) NOT NULL,mtime "
    "DATETIME(6) NOT NULL,meeting_count INT NOT NULL,last_synced DATETIME(6) NOT NULL,PRIMARY KEY "
    "(`uid`, `cloud_id`));";
// The primary key has three columns, so a user has one signing key per device id and cloud, and a
// new key for that device replaces the old one.
const char* const kCreateDeviceTable =
    "CREATE TABLE IF NOT EXISTS `device_contact_records` (uid VARCHAR(64) NOT NULL,cloud_id INT "
    "NOT NULL,device_id VARCHAR(64) NOT NULL,device_signing_key VARCHAR(64) NOT NULL,mtime "
    "DATETIME(6) NOT NULL,PRIMARY KEY (`uid`, `cloud_id`, `device_id`));";
const char* const kCreateGroupTable =
    "CREATE TABLE IF NOT EXISTS `group_contact_records` (group_id VARCHAR(64) NOT NULL,cloud_id "
    "INT NOT NULL,signing_kid VARCHAR(68) DEFAULT NULL,group_chain_tail VARCHAR(64) DEFAULT "
    "NULL,account_chain_tail VARCHAR(64) DEFAULT NULL,groupkeys_chain_tail VARCHAR(64) DEFAULT "
    "NULL,ctime DATETIME(6) NOT NULL,mtime DATETIME(6) NOT NULL,last_synced DATETIME(6) NOT "
    "NULL,PRIMARY KEY (`group_id`, `cloud_id`));";

// Which entity the user verified behind an address; added after the other
// three, so a database that predates it starts with no verified addresses.
const char* const kCreateEmailTable =
    "CREATE TABLE IF NOT EXISTS `email_contact_records` (email VARCHAR(320) NOT NULL,entity_id "
    "VARCHAR(128) NOT NULL,PRIMARY KEY (`email`));";

// Twelve placeholders, seven for the insert and five for the update, so values used by both are
// bound twice. On conflict ctime and signing_kid are left alone. The count grows without passing
// the INT limit: a stored 4 becomes 5 with a meeting, 2147483647 stays, and a damaged value such
// as -3 starts again at the bound 1 or 0. The 'unixepoch' modifier makes SQLite take the number as
// seconds and not as a Julian day.
const char* const kUpsertUser =
    "INSERT INTO user_contact_records (uid, cloud_id, signing_kid, user_chain_tail, "
    "account_chain_tail, ctime, mtime, meeting_count, last_synced) VALUES (?, ?, NULL, ?, ?, "
    "DATETIME(?, 'unixepoch'),  DATETIME(?, 'unixepoch'), ?, DATETIME(0, 'unixepoch')) ON "
    "CONFLICT (uid, cloud_id) DO UPDATE SET user_chain_tail=?, account_chain_tail=?, "
    "mtime=DATETIME(?, 'unixepoch'), meeting_count=CASE WHEN typeof(meeting_count)='integer' AND "
    "meeting_count BETWEEN 0 AND 2147483647 THEN MIN(meeting_count+?, 2147483647) ELSE ? END, "
    "last_synced=DATETIME(0, 'unixepoch');";
// STRFTIME('%s') turns the stored date text back into seconds since the epoch, which StoredSeconds
// then checks.
const char* const kSelectUserCtime =
    "SELECT STRFTIME('%s', ctime) FROM user_contact_records WHERE uid=? AND cloud_id=?;";
const char* const kSetUserCtime =
    "UPDATE user_contact_records SET ctime=DATETIME(?, 'unixepoch') WHERE uid=? AND cloud_id=?;";
const char* const kSelectUser =
    "SELECT signing_kid, user_chain_tail, account_chain_tail, STRFTIME('%s', ctime), "
    "STRFTIME('%s', mtime), meeting_count, STRFTIME('%s', last_synced) FROM user_contact_records "
    "WHERE uid=? AND cloud_id=?;";
// Seven values: key and time are bound twice, once for the insert and once for the update. An
// existing row takes both together, so the new time stands beside the key it confirms.
const char* const kUpsertDeviceAt =
    "INSERT INTO device_contact_records (uid, cloud_id, device_id, device_signing_key, mtime) "
    "VALUES (?, ?, ?, ?, DATETIME(?, 'unixepoch')) ON CONFLICT (uid, cloud_id, device_id) DO "
    "UPDATE SET device_signing_key=?, mtime=DATETIME(?, 'unixepoch');";
// The conflict branch also sets mtime back to the epoch, so a device confirmed earlier counts as
// unconfirmed again after this write.
const char* const kUpsertDeviceAtEpoch =
    "INSERT INTO device_contact_records (uid, cloud_id, device_id, device_signing_key, mtime) "
    "VALUES (?, ?, ?, ?, DATETIME(0, 'unixepoch')) ON CONFLICT (uid, cloud_id, device_id) DO "
    "UPDATE SET mtime=DATETIME(0, 'unixepoch'), device_signing_key=?;";
const char* const kSelectDevice =
    "SELECT device_signing_key, STRFTIME('%s', mtime) FROM device_contact_records WHERE uid=? "
    "AND cloud_id=? AND device_id=?;";
// DATETIME writes the year first and in fixed width, so sorting the stored text also sorts by
// time.
const char* const kSelectUserDevices =
    "SELECT device_id, device_signing_key, STRFTIME('%s', mtime) FROM device_contact_records "
    "WHERE uid=? AND cloud_id=? ORDER BY mtime DESC";
// Eleven placeholders: seven for the insert, then the three tails and mtime again for the update.
// ctime and signing_kid keep their stored values on conflict.
const char* const kUpsertGroup =
    "INSERT INTO group_contact_records (group_id, cloud_id, signing_kid, group_chain_tail, "
    "account_chain_tail, groupkeys_chain_tail, ctime, mtime, last_synced) VALUES (?, ?, NULL, ?, "
    "?, ?, DATETIME(?, 'unixepoch'),  DATETIME(?, 'unixepoch'), DATETIME(0, 'unixepoch')) ON "
    "CONFLICT (group_id, cloud_id) DO UPDATE SET  group_chain_tail=?, account_chain_tail=?, "
    "groupkeys_chain_tail=?, mtime=DATETIME(?, 'unixepoch'), last_synced=DATETIME(0, "
    "'unixepoch');";
const char* const kSelectGroupCtime =
    "SELECT STRFTIME('%s', ctime) FROM group_contact_records WHERE group_id=? AND cloud_id=?;";
const char* const kSetGroupCtime =
    "UPDATE group_contact_records SET ctime=DATETIME(?, 'unixepoch') WHERE group_id=? AND "
    "cloud_id=?;";
const char* const kSelectGroup =
    "SELECT signing_kid, group_chain_tail, account_chain_tail, groupkeys_chain_tail, "
    "STRFTIME('%s', ctime), STRFTIME('%s', mtime), STRFTIME('%s', last_synced) FROM "
    "group_contact_records WHERE group_id=? AND cloud_id=?;";

const char* const kUpsertEmail =
    "INSERT INTO email_contact_records (email, entity_id) VALUES (?, ?) ON CONFLICT (email) DO "
    "UPDATE SET entity_id=?;";
const char* const kSelectEmail = "SELECT entity_id FROM email_contact_records WHERE email=?;";

// These names only go into error texts; the statements above spell the tables out, so a renamed
// table must be changed in both places.
constexpr char kUserTable[] = "user_contact_records";
constexpr char kDeviceTable[] = "device_contact_records";
constexpr char kGroupTable[] = "group_contact_records";
constexpr char kEmailTable[] = "email_contact_records";

// Runs a read of rows of `table`. The wrapper's errors and the store's own
// pass as they are; any other failure makes the row unreadable, with the
// table named, so that the caller learns which record could not be read.
template <typename Read>
auto Reading(const char* table, Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const InternalError&) {
    // Handlers are tried in order, so this one comes first and passes the original exception on
    // with its own type.
    throw;
  } catch (const std::exception& e) {
    throw UnreadableContactRecord(std::string("unable to read a row of ") + table + ": " +
                                  e.what());
  }
}

// What a read of one row gives: a missing row is nothing; any other failure
// propagates, since nothing would pass for a contact never met, whose keys
// are then checked against nothing.
template <typename Read>
auto ReadOrNothing(const char* table, Read&& read) -> decltype(read()) {
  // The missing row is caught inside the function given to Reading, before the outer handlers can
  // see it. The return type is spelled out because the optional and std::nullopt would give the
  // lambda two different types.
  return Reading(table, [&]() -> decltype(read()) {
    try {
      return read();
    } catch (const db::ErrorNoRows&) {
      return std::nullopt;
    }
  });
}

// A stored user or group is checked by the tails it keeps. A row without
// one of them cannot be checked, and taken for a contact never met it would
// let changed keys through: such a row is never written, and one found is
// unreadable.
enum class Access { WRITE, READ };

// Access picks the exception: a missing tail in a stored row is an UnreadableContactRecord, one in
// a record about to be written is a db::Error. Both texts name the table and column, as in "a row
// of group_contact_records lacks its account_chain_tail".
void RequireTail(Access access, const char* table, const char* column, const std::string& bytes) {
  if (!bytes.empty()) return;
  const std::string text = std::string("a row of ") + table + " lacks its " + column;
  if (access == Access::READ) throw UnreadableContactRecord(text);
  throw db::Error(text);
}

// A group needs all three, checked in this order.
void RequireGroupTails(Access access, const std::string& group, const std::string& account,
                       const std::string& groupkeys) {
  RequireTail(access, kGroupTable, "group_chain_tail", group);
  RequireTail(access, kGroupTable, "account_chain_tail", account);
  RequireTail(access, kGroupTable, "groupkeys_chain_tail", groupkeys);
}

// Whole seconds, truncated toward zero; times before the epoch are refused.
uint64_t ToSeconds(int64_t nanos) { return gsl::narrow<uint64_t>(nanos / kNanosPerSecond); }

// A stored whole number, read as its text; none for one that is not a
// number or lies outside [0, max].
std::optional<int64_t> StoredWhole(const std::string& text, int64_t max) {
  // from_chars leaves value untouched on a failed parse and may stop early, so both the error and
  // the end position are tested. "42" gives 42; "", "42x" and "-1" give none, as does "43" with a
  // max of 42.
  int64_t value = -1;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end || value < 0 || value > max) return std::nullopt;
  return value;
}

// A stored time, read as the text of its whole seconds since the epoch;
// none for one that is not a number, before the epoch, or beyond the
// nanoseconds a record holds (past 2262).
std::optional<int64_t> StoredSeconds(const std::string& seconds_text) {
  // The limit is 9,223,372,036 s, the largest whole second whose product with kNanosPerSecond fits
  // into int64_t.
  return StoredWhole(seconds_text, std::numeric_limits<int64_t>::max() / kNanosPerSecond);
}

// A stored time that does not read makes the row unreadable.
raradiver::v1::UTCTime StoredTime(const char* table, const std::string& seconds_text) {
  const std::optional<int64_t> seconds = StoredSeconds(seconds_text);
  if (!seconds) {
    throw UnreadableContactRecord(std::string("a row of ") + table +
                                  " holds a time out of range: '" + seconds_text + "'");
  }
  raradiver::v1::UTCTime time;
  // Cannot overflow, since StoredSeconds has bounded the value.
  time.set_time(*seconds * kNanosPerSecond);
  return time;
}

// The meeting count, kept in an INT column: one that does not read back as
// a non-negative value of it makes the row unreadable.
uint32_t StoredCount(const char* table, const std::string& count_text) {
  // The upper bound is 2147483647, the same cap that kUpsertUser applies, so a count that has
  // reached the cap still reads back.
  const std::optional<int64_t> count = StoredWhole(count_text, std::numeric_limits<int32_t>::max());
  if (!count) {
    throw UnreadableContactRecord(std::string("a row of ") + table +
                                  " holds a meeting count out of range: '" + count_text + "'");
  }
  return static_cast<uint32_t>(*count);
}

// The upsert of a user or group sets every column a read checks except the
// time the contact was first met, which it keeps. Where that time does not
// read (an older release or another writer left it out of range), the
// write's own time takes its place, so that writing the record mends the
// row; what still reads (the first time, the meeting count, the kid) stays,
// since it is the contact's history.
template <typename Id>
void MendFirstTime(db::Conn* conn, const char* select, const char* set, const Id& id,
                   uint32_t cloud_id, uint64_t seconds) {
  // Must run after the upsert: the row is then present, so the query finds it, and a row just
  // inserted already has a ctime that reads. The update is meant for an older row whose ctime is
  // damaged.
  std::string ctime;
  conn->QueryRow(select, id, cloud_id).Scan(&ctime);
  if (!StoredSeconds(ctime)) conn->Exec(set, seconds, id, cloud_id);
}

std::string KeyBytes(const jexobox::signing::PublicKey& key) {
  return std::string(key.begin(), key.end());
}

std::string DeviceLine(const UserID& uid, uint32_t cloud_id, const JBDeviceID& device_id) {
  return "uid: " + uid + " cloud_id: " + cloud_id_to_string(cloud_id) +
         " device_id: " + device_id.ToHexString();
}

template <typename Record>
void SetOwner(Record& record, const UserID& uid, uint32_t cloud_id) {
  record.mutable_uid()->set_uid(uid);
  record.mutable_cloud_id()->set_id(cloud_id);
}

// Shared by the single and the list read, so a device time that does not read fails both in the
// same way and is not returned as some default age.
raradiver::v1::ContactDeviceRecord DeviceRecord(const UserID& uid, uint32_t cloud_id,
                                                const std::string& device_id,
                                                const std::string& key, const std::string& mtime) {
  raradiver::v1::ContactDeviceRecord record;
  SetOwner(record, uid, cloud_id);
  record.mutable_device_id()->set_device_id(device_id);
  record.mutable_device_key()->set_key(key);
  *record.mutable_mtime() = StoredTime(kDeviceTable, mtime);
  return record;
}

std::optional<raradiver::v1::ContactUserRecord> ReadUser(db::Conn* conn, const UserID& uid,
                                                         uint32_t cloud_id) {
  return ReadOrNothing(kUserTable, [&]() -> std::optional<raradiver::v1::ContactUserRecord> {
    // The time and count columns are scanned as text, so that a damaged value reaches StoredTime
    // or StoredCount and is reported with its content.
    std::string signing_kid, user_tail, account_tail, ctime, mtime, meeting_count, last_synced;
    conn->QueryRow(kSelectUser, uid, cloud_id)
        .Scan(&signing_kid, &user_tail, &account_tail, &ctime, &mtime, &meeting_count,
              &last_synced);

    raradiver::v1::ContactUserRecord record;
    SetOwner(record, uid, cloud_id);
    if (!signing_kid.empty()) record.mutable_signed_by()->set_key_bytes(signing_kid);
    RequireTail(Access::READ, kUserTable, "user_chain_tail", user_tail);
    record.mutable_user_chain_tail()->set_hash(user_tail);
    // The account tail is optional for a user, unlike for a group: neither the write nor this read
    // requires it.
    if (!account_tail.empty()) record.mutable_account_chain_tail()->set_hash(account_tail);
    *record.mutable_ctime() = StoredTime(kUserTable, ctime);
    *record.mutable_mtime() = StoredTime(kUserTable, mtime);
    record.set_meeting_count(StoredCount(kUserTable, meeting_count));
    *record.mutable_last_synced() = StoredTime(kUserTable, last_synced);
    return record;
  });
}

std::optional<raradiver::v1::ContactGroupRecord> ReadGroup(db::Conn* conn, const GroupID& group_id,
                                                           uint32_t cloud_id) {
  return ReadOrNothing(kGroupTable, [&]() -> std::optional<raradiver::v1::ContactGroupRecord> {
    std::string signing_kid, group_tail, account_tail, groupkeys_tail, ctime, mtime, last_synced;
    conn->QueryRow(kSelectGroup, group_id, cloud_id)
        .Scan(&signing_kid, &group_tail, &account_tail, &groupkeys_tail, &ctime, &mtime,
              &last_synced);

    raradiver::v1::ContactGroupRecord record;
    record.mutable_group_id()->set_gid(group_id);
    record.mutable_cloud_id()->set_id(cloud_id);
    if (!signing_kid.empty()) record.mutable_signed_by()->set_key_bytes(signing_kid);
    // Checked before the setters, so a group record does not leave here with an empty tail.
    RequireGroupTails(Access::READ, group_tail, account_tail, groupkeys_tail);
    record.mutable_group_chain_tail()->set_hash(group_tail);
    record.mutable_account_chain_tail()->set_hash(account_tail);
    record.mutable_groupkeys_chain_tail()->set_hash(groupkeys_tail);
    *record.mutable_ctime() = StoredTime(kGroupTable, ctime);
    *record.mutable_mtime() = StoredTime(kGroupTable, mtime);
    *record.mutable_last_synced() = StoredTime(kGroupTable, last_synced);
    return record;
  });
}

}  // namespace

SQLContactStorage::SQLContactStorage(GlobalContext* gctx)
    : Contextified(gctx), LabelingLogger(gctx->GetLog(), "SQLContactStorage") {
  // The tables must exist before the first operation, since the other methods do not create them.
  // A statement that throws here means that no store object comes into being.
  GetDBConn()->Exec(kCreateUserTable);
  GetDBConn()->Exec(kCreateDeviceTable);
  GetDBConn()->Exec(kCreateGroupTable);
  GetDBConn()->Exec(kCreateEmailTable);
}

void SQLContactStorage::CreateContactUserRecord(const std::shared_ptr<Context>& ctx,
                                                const UserID& uid, const uint32_t& cloud_id,
                                                const int64_t& time, const FPSigchainTails& tails,
                                                bool meeting) {
  // The lock covers the upsert and the repair after it, so no other operation of this store comes
  // between the two statements.
  const std::lock_guard<std::mutex> lock(mutex_);
  Log(ctx, nullptr, __func__, __LINE__,
      "uid: " + uid + " cloud_id: " + cloud_id_to_string(cloud_id), LogLevel_Debug);
  const std::string user_tail = tails.GetHash(ChainType::USER).hash();
  const std::string account_tail = tails.GetHash(ChainType::ACCOUNT).hash();
  // Tail and time are checked before Exec, so a refused record leaves an existing row unchanged.
  // ToSeconds throws for a negative number of seconds.
  RequireTail(Access::WRITE, kUserTable, "user_chain_tail", user_tail);
  const uint64_t seconds = ToSeconds(time);
  // Without a meeting a new row starts at 0 and a readable count stays as it is; with one it
  // becomes 1 or grows by 1.
  const int counted = meeting ? 1 : 0;
  // The arguments follow the placeholders of kUpsertUser by position: the two seconds in the
  // insert are ctime and mtime, the later one is mtime alone, and counted comes last twice, as the
  // increment and as the replacement for a damaged count.
  GetDBConn()->Exec(kUpsertUser, uid, cloud_id, user_tail, account_tail, seconds, seconds, counted,
                    user_tail, account_tail, seconds, counted, counted);
  // The connection holder returned by GetDBConn lives until the end of this full expression, so
  // the raw pointer stays valid throughout the call.
  MendFirstTime(GetDBConn().get(), kSelectUserCtime, kSetUserCtime, uid, cloud_id, seconds);
}

std::optional<raradiver::v1::ContactUserRecord> SQLContactStorage::GetContactUserRecord(
    const std::shared_ptr<Context>& ctx, const UserID& uid, const uint32_t& cloud_id) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Log(ctx, nullptr, __func__, __LINE__, "uid: " + uid + " cloud_id " + cloud_id_to_string(cloud_id),
      LogLevel_Debug);
  return ReadUser(GetDBConn().get(), uid, cloud_id);
}

void SQLContactStorage::UpdateContactDeviceRecord(const std::shared_ptr<Context>& ctx,
                                                  const UserID& uid, const uint32_t& cloud_id,
                                                  const JBDeviceID& device_id,
                                                  const jexobox::signing::PublicKey& key,
                                                  const int64_t& time) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Log(ctx, nullptr, __func__, __LINE__,
      DeviceLine(uid, cloud_id, device_id) + " device_key: " + PublicKeyToHex(key), LogLevel_Debug);
  // A time that ToSeconds refuses throws here, before the write, and the stored row keeps its old
  // key and time.
  const uint64_t seconds = ToSeconds(time);
  const std::string key_bytes = KeyBytes(key);
  GetDBConn()->Exec(kUpsertDeviceAt, uid, cloud_id, device_id, key_bytes, seconds, key_bytes,
                    seconds);
}

void SQLContactStorage::CreateContactDeviceRecord(const std::shared_ptr<Context>& ctx,
                                                  const UserID& uid, const uint32_t& cloud_id,
                                                  const JBDeviceID& device_id,
                                                  const jexobox::signing::PublicKey& key) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Log(ctx, nullptr, __func__, __LINE__,
      DeviceLine(uid, cloud_id, device_id) + " device_key: " + PublicKeyToHex(key), LogLevel_Debug);
  const std::string key_bytes = KeyBytes(key);
  // No time is passed: the statement itself writes the epoch, in contrast to
  // UpdateContactDeviceRecord.
  GetDBConn()->Exec(kUpsertDeviceAtEpoch, uid, cloud_id, device_id, key_bytes, key_bytes);
}

std::optional<raradiver::v1::ContactDeviceRecord> SQLContactStorage::GetContactDeviceRecord(
    const std::shared_ptr<Context>& ctx, const UserID& uid, const uint32_t& cloud_id,
    const JBDeviceID& device_id) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Log(ctx, nullptr, __func__, __LINE__, DeviceLine(uid, cloud_id, device_id), LogLevel_Debug);
  return ReadOrNothing(kDeviceTable, [&]() -> std::optional<raradiver::v1::ContactDeviceRecord> {
    std::string key, mtime;
    GetDBConn()->QueryRow(kSelectDevice, uid, cloud_id, device_id).Scan(&key, &mtime);

    return DeviceRecord(uid, cloud_id, device_id, key, mtime);
  });
}

std::vector<raradiver::v1::ContactDeviceRecord> SQLContactStorage::GetContactDeviceRecordsForUser(
    const std::shared_ptr<Context>& ctx, const UserID& uid, const uint32_t& cloud_id) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Log(ctx, nullptr, __func__, __LINE__,
      "uid: " + uid + " cloud_id: " + cloud_id_to_string(cloud_id), LogLevel_Debug);
  // Uses Reading, not ReadOrNothing, because no rows simply give an empty vector. One row with a
  // bad time fails the whole list, and the records gathered so far are discarded.
  return Reading(kDeviceTable, [&] {
    std::vector<raradiver::v1::ContactDeviceRecord> records;
    const db::Rows rows = GetDBConn()->Query(kSelectUserDevices, uid, cloud_id);
    while (rows.step_row_or_done() == SQLITE_ROW) {
      std::string device_id, key, mtime;
      rows.Scan(&device_id, &key, &mtime);

      records.push_back(DeviceRecord(uid, cloud_id, device_id, key, mtime));
    }
    return records;
  });
}

void SQLContactStorage::CreateContactGroupRecord(const std::shared_ptr<Context>& ctx,
                                                 const GroupID& group_id, const uint32_t& cloud_id,
                                                 const int64_t& time,
                                                 const FPSigchainTails& tails) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Log(ctx, nullptr, __func__, __LINE__,
      "group_id: " + group_id + ", cloud_id: " + cloud_id_to_string(cloud_id), LogLevel_Debug);
  const std::string group_tail = tails.GetHash(ChainType::GROUP).hash();
  const std::string account_tail = tails.GetHash(ChainType::ACCOUNT).hash();
  const std::string groupkeys_tail = tails.GetHash(ChainType::GROUPKEYS).hash();
  // All three tails are required before anything is written, so an update with one empty tail
  // cannot blank a stored one.
  RequireGroupTails(Access::WRITE, group_tail, account_tail, groupkeys_tail);
  const uint64_t seconds = ToSeconds(time);
  GetDBConn()->Exec(kUpsertGroup, group_id, cloud_id, group_tail, account_tail, groupkeys_tail,
                    seconds, seconds, group_tail, account_tail, groupkeys_tail, seconds);
  MendFirstTime(GetDBConn().get(), kSelectGroupCtime, kSetGroupCtime, group_id, cloud_id, seconds);
}

std::optional<raradiver::v1::ContactGroupRecord> SQLContactStorage::GetContactGroupRecord(
    const std::shared_ptr<Context>& ctx, const GroupID& group_id, const uint32_t& cloud_id) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Log(ctx, nullptr, __func__, __LINE__,
      "group_id: " + group_id + " cloud_id " + cloud_id_to_string(cloud_id), LogLevel_Debug);
  return ReadGroup(GetDBConn().get(), group_id, cloud_id);
}

void SQLContactStorage::CreateVerifiedEmailRecord(const std::shared_ptr<Context>& ctx,
                                                  const std::string& email,
                                                  const std::string& entity_id) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Log(ctx, nullptr, __func__, __LINE__, "email: " + email, LogLevel_Debug);
  // entity_id is bound twice, for a new address and for one already stored, where it replaces the
  // earlier entity.
  GetDBConn()->Exec(kUpsertEmail, email, entity_id, entity_id);
}

std::optional<std::string> SQLContactStorage::GetVerifiedEmailRecord(
    const std::shared_ptr<Context>& ctx, const std::string& email) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Log(ctx, nullptr, __func__, __LINE__, "email: " + email, LogLevel_Debug);
  return ReadOrNothing(kEmailTable, [&]() -> std::optional<std::string> {
    std::string entity_id;
    // SQLite compares the address byte for byte here, so it must be passed in the same normalised
    // form in which it was written.
    GetDBConn()->QueryRow(kSelectEmail, email).Scan(&entity_id);
    return entity_id;
  });
}

}  // namespace jexobase::contacts
