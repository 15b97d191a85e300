// Seeds of the merkle refresh notice target: one of each way the reminder
// is decided (two active devices, a device too young, no record, a record
// of the present count, of another count, and a garbled one) as the task
// itself writes its record.

#include <cstdint>
#include <string>

#include "client/identity_announcement.pb.h"
#include "fuzz_seeds.h"
#include "merkle_refresh_notice_input.h"

namespace jexobase::fuzz_seeds {

namespace {

std::string record(std::uint64_t device_count) {
  client::NeedBackupKeyNotification notice;
  notice.set_device_count(device_count);
  return notice.SerializeAsString();
}

}  // namespace

Seeds MerkleRefreshNoticeSeeds() {
  using fuzz_input::NoticeInput;
  Seeds seeds;
  const std::string one = record(1);
  const std::string two = record(2);
  const std::string garbled = "\xff\xff";
  seeds["two_active"] = NoticeInput(2, 0, 24, nullptr);
  seeds["no_active"] = NoticeInput(0, 1, 24, nullptr);
  seeds["too_young"] = NoticeInput(1, 0, -1, nullptr);
  seeds["record_absent"] = NoticeInput(1, 0, 0, nullptr);
  seeds["record_duplicate"] = NoticeInput(1, 1, 24, &two);
  seeds["record_of_another_count"] = NoticeInput(1, 1, 24, &one);
  seeds["record_garbled"] = NoticeInput(1, 0, 24, &garbled);
  return seeds;
}

}  // namespace jexobase::fuzz_seeds
