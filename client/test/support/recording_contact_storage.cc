#include "support/recording_contact_storage.h"

#include <utility>

namespace jexobase::testing {

void RecordingContactStorage::Record(std::string op, std::vector<std::string> ids, std::any value) {
  calls.Add(RecordedCall{op, ids, std::nullopt, std::move(value)});
  if (on_write) on_write(op, ids);
}

void RecordingContactStorage::Read(std::string_view op, const std::vector<std::string>& ids) const {
  if (on_read) on_read(op, ids);
}

void RecordingContactStorage::CreateContactUserRecord(const std::shared_ptr<Context>& ctx,
                                                      const UserID& uid, const uint32_t& cloud_id,
                                                      const int64_t& time,
                                                      const FPSigchainTails& tails, bool meeting) {
  Record("CreateContactUserRecord", {uid}, ContactRecordWrite{cloud_id, time, tails, meeting});
  inner_->CreateContactUserRecord(ctx, uid, cloud_id, time, tails, meeting);
}

std::optional<raradiver::v1::ContactUserRecord> RecordingContactStorage::GetContactUserRecord(
    const std::shared_ptr<Context>& ctx, const UserID& uid, const uint32_t& cloud_id) {
  Read("GetContactUserRecord", {uid});
  return inner_->GetContactUserRecord(ctx, uid, cloud_id);
}

void RecordingContactStorage::UpdateContactDeviceRecord(const std::shared_ptr<Context>& ctx,
                                                        const UserID& uid, const uint32_t& cloud_id,
                                                        const JBDeviceID& device_id,
                                                        const jexobox::signing::PublicKey& key,
                                                        const int64_t& time) {
  Record("UpdateContactDeviceRecord", {uid, device_id}, ContactDeviceWrite{cloud_id, key, time});
  inner_->UpdateContactDeviceRecord(ctx, uid, cloud_id, device_id, key, time);
}

void RecordingContactStorage::CreateContactDeviceRecord(const std::shared_ptr<Context>& ctx,
                                                        const UserID& uid, const uint32_t& cloud_id,
                                                        const JBDeviceID& device_id,
                                                        const jexobox::signing::PublicKey& key) {
  Record("CreateContactDeviceRecord", {uid, device_id},
         ContactDeviceWrite{cloud_id, key, std::nullopt});
  inner_->CreateContactDeviceRecord(ctx, uid, cloud_id, device_id, key);
}

std::optional<raradiver::v1::ContactDeviceRecord> RecordingContactStorage::GetContactDeviceRecord(
    const std::shared_ptr<Context>& ctx, const UserID& uid, const uint32_t& cloud_id,
    const JBDeviceID& device_id) {
  Read("GetContactDeviceRecord", {uid, device_id});
  return inner_->GetContactDeviceRecord(ctx, uid, cloud_id, device_id);
}

std::vector<raradiver::v1::ContactDeviceRecord>
RecordingContactStorage::GetContactDeviceRecordsForUser(const std::shared_ptr<Context>& ctx,
                                                        const UserID& uid,
                                                        const uint32_t& cloud_id) {
  Read("GetContactDeviceRecordsForUser", {uid});
  return inner_->GetContactDeviceRecordsForUser(ctx, uid, cloud_id);
}

void RecordingContactStorage::CreateContactGroupRecord(const std::shared_ptr<Context>& ctx,
                                                       const GroupID& group_id,
                                                       const uint32_t& cloud_id,
                                                       const int64_t& time,
                                                       const FPSigchainTails& tails) {
  Record("CreateContactGroupRecord", {group_id}, ContactRecordWrite{cloud_id, time, tails, false});
  inner_->CreateContactGroupRecord(ctx, group_id, cloud_id, time, tails);
}

std::optional<raradiver::v1::ContactGroupRecord> RecordingContactStorage::GetContactGroupRecord(
    const std::shared_ptr<Context>& ctx, const GroupID& group_id, const uint32_t& cloud_id) {
  Read("GetContactGroupRecord", {group_id});
  return inner_->GetContactGroupRecord(ctx, group_id, cloud_id);
}

void RecordingContactStorage::CreateVerifiedEmailRecord(const std::shared_ptr<Context>& ctx,
                                                        const std::string& email,
                                                        const std::string& entity_id) {
  Record("CreateVerifiedEmailRecord", {email}, entity_id);
  inner_->CreateVerifiedEmailRecord(ctx, email, entity_id);
}

std::optional<std::string> RecordingContactStorage::GetVerifiedEmailRecord(
    const std::shared_ptr<Context>& ctx, const std::string& email) {
  Read("GetVerifiedEmailRecord", {email});
  return inner_->GetVerifiedEmailRecord(ctx, email);
}

}  // namespace jexobase::testing
