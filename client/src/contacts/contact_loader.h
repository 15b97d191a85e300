#pragma once

// Classifies a meeting participant from the contact store and, when the
// store is not enough, from the participant's verified user chain.

#include <cstdint>
#include <memory>
#include <optional>

#include "contacts/i_contact_loader.h"
#include "contacts/i_contact_storage.h"
#include "core/labeling_logger.h"
#include "runtime/contextified.h"

namespace jexobase::contacts {

// Keeps no state between calls; its one lasting effect is refreshing the
// record of a device that the chain confirms.
class ContactLoader : public Contextified, public LabelingLogger, public IContactLoader {
 public:
  // `storage` is not owned and must outlive the loader. A confirmed device
  // record younger than `device_record_max_age` hours is trusted without
  // looking at the chain.
  ContactLoader(GlobalContext* gctx, IContactStorage* storage, int64_t device_record_max_age);

  // A participant without a device key or device id throws ClientException
  // 2/113; so do an undecodable key and a failing device-record write.
  // Chain-load failures become results.
  ParticipantContactHistory LoadAndVerifyContact(const std::shared_ptr<Context>& ctx,
                                                 const ParticipantInfoUser& participant,
                                                 const LoadContactHistoryArg& arg) override;

 private:
  // The stored device record, or none for one that cannot be read.
  std::optional<raradiver::v1::ContactDeviceRecord> StoredDeviceRecord(
      const std::shared_ptr<Context>& ctx, const UserID& uid, uint32_t cloud_id,
      const JBDeviceID& device_id);

  IContactStorage* storage_;
  int64_t device_record_max_age_;
};

}  // namespace jexobase::contacts
