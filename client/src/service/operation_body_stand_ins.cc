// Stand-ins for the operation bodies that a later version of the service
// brings: each fails with code 1 and the not-available text, and touches
// nothing.

#include "service/not_available.h"
#include "service/operation_bodies.h"

namespace jexobase::operation_bodies {
namespace {

// Returns a plain ErrorDesc, which converts to the ErrorOrResult of whichever body returns it, so
// one helper serves every result type here.
ErrorDesc notAvailable(const std::string& operation) {
  return ErrorDesc(1, notAvailableText(operation));
}

}  // namespace

// The signature carries no operation label, so the name in the message is written out here.
ErrorOrResult<EnsureDeviceIsProvisionedResult, ErrorDesc> EnsureDeviceIsProvisioned(
    Service&, const std::shared_ptr<Context>&) {
  return notAvailable("EnsureDeviceIsProvisioned");
}

// The text starts with the caller's label, so the failure names the operation that was asked for
// even if several share this body.
ErrorOrResult<ProvisionFirstDeviceResult, ErrorDesc> ProvisionFirstDevice(
    Service&, const std::shared_ptr<Context>&, const std::string& operation) {
  return notAvailable(operation);
}

// The request id is left unnamed because no warning goes out from here.
ErrorOrResult<ReviewIdentityAndDevicesResult, ErrorDesc> ReviewIdentityAndDevices(
    Service&, const std::shared_ptr<Context>&, const std::string& operation, const std::string&,
    const ReviewedIdentity&) {
  return notAvailable(operation);
}

// The backup key is left unnamed and stays out of the message, which is built from the label
// alone.
ErrorOrResult<DevicesToReviewForBackupKey, ErrorDesc> GetDevicesToReviewForBackupKey(
    Service&, const std::shared_ptr<Context>&, const std::string& operation, const std::string&) {
  return notAvailable(operation);
}

// The device list and the acknowledgement are not looked at: an empty list fails the same way as a
// full one.
ErrorOrResult<std::nullptr_t, ErrorDesc> RevokeDevice(Service&, const std::shared_ptr<Context>&,
                                                      const std::string&,
                                                      const std::vector<JBDeviceID>&, std::uint64_t,
                                                      bool) {
  return notAvailable("RevokeDevice");
}

// The new name is not checked, so a valid and an invalid one get the same error.
ErrorOrResult<std::nullptr_t, ErrorDesc> RenameDevice(Service&, const std::shared_ptr<Context>&,
                                                      const std::string&) {
  return notAvailable("RenameDevice");
}

ErrorOrResult<std::nullptr_t, ErrorDesc> RotatePUK(Service&, const std::shared_ptr<Context>&) {
  return notAvailable("RotatePUK");
}

ErrorOrResult<std::nullptr_t, ErrorDesc> RotateDeviceKey(Service&,
                                                         const std::shared_ptr<Context>&) {
  return notAvailable("RotateDeviceKey");
}

ErrorOrResult<GenerateBackupKeyResult, ErrorDesc> GenerateBackupKey(
    Service&, const std::shared_ptr<Context>&) {
  return notAvailable("GenerateBackupKey");
}

// Turning the mode on and turning it off fail alike, as the flag is not read.
ErrorOrResult<std::nullptr_t, ErrorDesc> SetLockdownMode(Service&, const std::shared_ptr<Context>&,
                                                         const std::string&, bool) {
  return notAvailable("SetLockdownMode");
}

// The error is returned before the backup key is parsed or compared, so it says nothing about
// whether the key was right.
ErrorOrResult<std::nullptr_t, ErrorDesc> ApproveFromBackupKey(
    Service&, const std::shared_ptr<Context>&, const std::string&, const std::string&,
    std::uint64_t, const std::vector<JBDeviceID>&, bool) {
  return notAvailable("ApproveFromBackupKey");
}

}  // namespace jexobase::operation_bodies
