#pragma once

// The contact store over four tables of the per-user SQLCipher database.

#include <mutex>

#include "contacts/i_contact_storage.h"
#include "core/labeling_logger.h"
#include "runtime/contextified.h"

namespace jexobase::contacts {

// Keeps no connection, statement or cache: every call asks the context for
// the connection and prepares, runs and finalises its one statement, under
// the store's mutex (taken before the context's own lock).
class SQLContactStorage : public IContactStorage, public Contextified, public LabelingLogger {
 public:
  // Creates the tables that are missing; failures throw.
  explicit SQLContactStorage(GlobalContext* gctx);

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

 private:
  std::mutex mutex_;
};

}  // namespace jexobase::contacts
