#pragma once

// The contact memory of the signed-in user: what this device has accepted
// about other users, their devices and groups, against which later sightings
// are compared.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/group_id.h"
#include "api/jb_device_id.h"
#include "api/user_id.h"
#include "keymaterial/fp_sigchain_tails.h"
#include "raradiver/v1/contacts.pb.h"
#include "zududur/cpp/key_types.h"

namespace jexobase {

class Context;

namespace contacts {

// Times are nanoseconds since the Unix epoch; the store keeps whole seconds.
// Writes and reads throw on failure; a read returns nothing only for a row
// that is not there. A user is checked by its user-chain tail and a group by
// its three tails: a record without one is refused on write, and a stored
// row without one, or with a time out of range, fails the read with
// UnreadableContactRecord. Writing the user or group record again mends such
// a row: the write sets the tails and times it always sets, and a first time
// that does not read becomes the write's own; what still reads stays.
class IContactStorage {
 public:
  virtual ~IContactStorage() = default;

  // Creates the user's record, or replaces its tails and mtime; `meeting`
  // counts one more meeting with the user.
  virtual void CreateContactUserRecord(const std::shared_ptr<Context>& ctx, const UserID& uid,
                                       const uint32_t& cloud_id, const int64_t& time,
                                       const FPSigchainTails& tails, bool meeting) = 0;
  virtual std::optional<raradiver::v1::ContactUserRecord> GetContactUserRecord(
      const std::shared_ptr<Context>& ctx, const UserID& uid, const uint32_t& cloud_id) = 0;
  // Records the device as confirmed at `time`.
  virtual void UpdateContactDeviceRecord(const std::shared_ptr<Context>& ctx, const UserID& uid,
                                         const uint32_t& cloud_id, const JBDeviceID& device_id,
                                         const jexobox::signing::PublicKey& key,
                                         const int64_t& time) = 0;
  // Records the device with the epoch as its time, so that it is confirmed
  // against the chain when next met.
  virtual void CreateContactDeviceRecord(const std::shared_ptr<Context>& ctx, const UserID& uid,
                                         const uint32_t& cloud_id, const JBDeviceID& device_id,
                                         const jexobox::signing::PublicKey& key) = 0;
  virtual std::optional<raradiver::v1::ContactDeviceRecord> GetContactDeviceRecord(
      const std::shared_ptr<Context>& ctx, const UserID& uid, const uint32_t& cloud_id,
      const JBDeviceID& device_id) = 0;
  // Most recently updated first.
  virtual std::vector<raradiver::v1::ContactDeviceRecord> GetContactDeviceRecordsForUser(
      const std::shared_ptr<Context>& ctx, const UserID& uid, const uint32_t& cloud_id) = 0;
  virtual void CreateContactGroupRecord(const std::shared_ptr<Context>& ctx,
                                        const GroupID& group_id, const uint32_t& cloud_id,
                                        const int64_t& time, const FPSigchainTails& tails) = 0;
  virtual std::optional<raradiver::v1::ContactGroupRecord> GetContactGroupRecord(
      const std::shared_ptr<Context>& ctx, const GroupID& group_id, const uint32_t& cloud_id) = 0;
  // Remembers the entity that the user verified behind a normalised e-mail
  // address, as the opaque bytes of its serialised e-mail entity id;
  // replaces the one verified before.
  virtual void CreateVerifiedEmailRecord(const std::shared_ptr<Context>& ctx,
                                         const std::string& email,
                                         const std::string& entity_id) = 0;
  // Nothing when the address was never verified.
  virtual std::optional<std::string> GetVerifiedEmailRecord(const std::shared_ptr<Context>& ctx,
                                                            const std::string& email) = 0;
};

}  // namespace contacts
}  // namespace jexobase
