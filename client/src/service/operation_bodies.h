/*
 * Declares the work behind the service's asynchronous operations as free functions, so that code
 * starting an operation depends on a signature and not on how the body does its work. Each takes
 * the service and a context, plus what the call supplied, and hands back either an ErrorDesc or
 * its result. Bodies with nothing to report use a null pointer as the result type, which still
 * keeps success apart from an error.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/devices_to_review_for_backup_key.h"
#include "api/ensure_device_is_provisioned_result.h"
#include "api/generate_backup_key_result.h"
#include "api/identity_and_devices.h"
#include "api/jb_device_id.h"
#include "api/provision_first_device_result.h"
#include "api/review_identity_and_devices_result.h"
#include "api/reviewed_identity.h"
#include "core/error_desc.h"
#include "core/error_or_result.h"

namespace jexobase {

// Forward declarations are enough here, since both types appear just by reference or inside a
// shared_ptr.
class Context;
class Service;

// The work of the service's asynchronous operations. Each runs on a worker
// of the service's pool, inside the operation frame, with the worker context
// and the copies the public call made of its arguments; a throw fails the
// operation like a returned error.
namespace operation_bodies {

// The bool is the answer and not a success flag: false is a valid result, while a failure comes
// back as the ErrorDesc.
ErrorOrResult<bool, ErrorDesc> DeviceIsProvisioned(Service& service,
                                                   const std::shared_ptr<Context>& ctx);
ErrorOrResult<IdentityAndDevices, ErrorDesc> GetIdentityAndDevices(
    Service& service, const std::shared_ptr<Context>& ctx);
ErrorOrResult<EnsureDeviceIsProvisionedResult, ErrorDesc> EnsureDeviceIsProvisioned(
    Service& service, const std::shared_ptr<Context>& ctx);
// `operation` labels the body's log line.
ErrorOrResult<ProvisionFirstDeviceResult, ErrorDesc> ProvisionFirstDevice(
    Service& service, const std::shared_ptr<Context>& ctx, const std::string& operation);
// The access-loss warning, if any, goes out under `request_id`.
ErrorOrResult<ReviewIdentityAndDevicesResult, ErrorDesc> ReviewIdentityAndDevices(
    Service& service, const std::shared_ptr<Context>& ctx, const std::string& operation,
    const std::string& request_id, const ReviewedIdentity& reviewed);
// Both strings have the same type, so a swapped call compiles. The order matters: `operation` can
// end up in an error text, where a backup key must not appear.
ErrorOrResult<DevicesToReviewForBackupKey, ErrorDesc> GetDevicesToReviewForBackupKey(
    Service& service, const std::shared_ptr<Context>& ctx, const std::string& operation,
    const std::string& backup_key);
// The sequence number and the flag convert into each other without a cast, so the compiler need
// not object to a call that swaps them.
ErrorOrResult<std::nullptr_t, ErrorDesc> RevokeDevice(
    Service& service, const std::shared_ptr<Context>& ctx, const std::string& request_id,
    const std::vector<JBDeviceID>& device_ids, std::uint64_t acknowledged_seqno, bool acknowledged);
ErrorOrResult<std::nullptr_t, ErrorDesc> RenameDevice(Service& service,
                                                      const std::shared_ptr<Context>& ctx,
                                                      const std::string& name);
ErrorOrResult<std::nullptr_t, ErrorDesc> RotatePUK(Service& service,
                                                   const std::shared_ptr<Context>& ctx);
ErrorOrResult<std::nullptr_t, ErrorDesc> RotateDeviceKey(Service& service,
                                                         const std::shared_ptr<Context>& ctx);
ErrorOrResult<GenerateBackupKeyResult, ErrorDesc> GenerateBackupKey(
    Service& service, const std::shared_ptr<Context>& ctx);
ErrorOrResult<std::nullptr_t, ErrorDesc> SetLockdownMode(Service& service,
                                                         const std::shared_ptr<Context>& ctx,
                                                         const std::string& request_id,
                                                         bool enable);
// Here the sequence number comes before the device list and the flag after it, unlike in
// RevokeDevice. `request_id` and `backup_key` are adjacent strings, so keep their order at each
// call.
ErrorOrResult<std::nullptr_t, ErrorDesc> ApproveFromBackupKey(
    Service& service, const std::shared_ptr<Context>& ctx, const std::string& request_id,
    const std::string& backup_key, std::uint64_t seqno, const std::vector<JBDeviceID>& device_ids,
    bool acknowledged);

}  // namespace operation_bodies
}  // namespace jexobase
