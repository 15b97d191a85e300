#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contacts/i_contact_storage.h"
#include "support/call_log.h"

namespace jexobase::testing {

// The arguments of a recorded user or group write after the id.
struct ContactRecordWrite {
  uint32_t cloud_id = 0;
  int64_t time = 0;
  FPSigchainTails tails;
  bool meeting = false;
};

// The arguments of a recorded device write after the user id and device id;
// `time` is set for UpdateContactDeviceRecord only.
struct ContactDeviceWrite {
  uint32_t cloud_id = 0;
  jexobox::signing::PublicKey key;
  std::optional<int64_t> time;
};

// A contact store that forwards every call to an inner store and records
// each write in `calls` under the operation's name, with the user id (or
// group id, or the verified address) and, for device writes, the device id
// as its ids and a ContactRecordWrite, a ContactDeviceWrite or the verified
// entity id's bytes as its value. Reads are not recorded: `on_read` sees
// them.
class RecordingContactStorage : public contacts::IContactStorage {
 public:
  // `inner` is not owned and must outlive this store.
  explicit RecordingContactStorage(contacts::IContactStorage* inner) : inner_(inner) {}

  void CreateContactUserRecord(const std::shared_ptr<Context>& ctx, const UserID& uid,
                               const uint32_t& cloud_id, const int64_t& time,
                               const FPSigchainTails& tails, bool meeting) override;
  std::optional<raradiver::v1::ContactUserRecord> GetContactUserRecord(
      const std::shared_ptr<Context>& ctx, const UserID& uid, const uint32_t& cloud_id) override;
  void UpdateContactDeviceRecord(const std::shared_ptr<Context>& ctx, const UserID& uid,
                                 const uint32_t& cloud_id, const JBDeviceID& device_id,
                                 const jexobox::signing::PublicKey& key,
                                 const int64_t& time) override;
  void CreateContactDeviceRecord(const std::shared_ptr<Context>& ctx, const UserID& uid,
                                 const uint32_t& cloud_id, const JBDeviceID& device_id,
                                 const jexobox::signing::PublicKey& key) override;
  std::optional<raradiver::v1::ContactDeviceRecord> GetContactDeviceRecord(
      const std::shared_ptr<Context>& ctx, const UserID& uid, const uint32_t& cloud_id,
      const JBDeviceID& device_id) override;
  std::vector<raradiver::v1::ContactDeviceRecord> GetContactDeviceRecordsForUser(
      const std::shared_ptr<Context>& ctx, const UserID& uid, const uint32_t& cloud_id) override;
  void CreateContactGroupRecord(const std::shared_ptr<Context>& ctx, const GroupID& group_id,
                                const uint32_t& cloud_id, const int64_t& time,
                                const FPSigchainTails& tails) override;
  std::optional<raradiver::v1::ContactGroupRecord> GetContactGroupRecord(
      const std::shared_ptr<Context>& ctx, const GroupID& group_id,
      const uint32_t& cloud_id) override;
  void CreateVerifiedEmailRecord(const std::shared_ptr<Context>& ctx, const std::string& email,
                                 const std::string& entity_id) override;
  std::optional<std::string> GetVerifiedEmailRecord(const std::shared_ptr<Context>& ctx,
                                                    const std::string& email) override;

  CallLog calls;
  // Run by every write after it is recorded and before it is forwarded,
  // with the operation's name and the recorded ids; may throw, to stand for
  // a failing store (the inner store is then not called).
  std::function<void(std::string_view op, const std::vector<std::string>& ids)> on_write;
  // Run by every read before it is forwarded, with the operation's name and
  // the user id (or group id, or the address) and, for a device read, the
  // device id; may throw, to stand for a row that cannot be read (the inner
  // store is then not called).
  std::function<void(std::string_view op, const std::vector<std::string>& ids)> on_read;

 private:
  void Read(std::string_view op, const std::vector<std::string>& ids) const;
  void Record(std::string op, std::vector<std::string> ids, std::any value);

  contacts::IContactStorage* inner_;
};

}  // namespace jexobase::testing
