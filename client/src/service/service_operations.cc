/*
 * Implements the service's asynchronous operations on identity, devices, keys and groups. A method
 * enters through EntryCall and gives startOperation a result type, the task type for the answer,
 * the request ID and a lambda that calls the matching function in operation_bodies. The lambdas
 * capture their arguments by value, because the caller's references may be gone by the time the
 * pool runs them. Operations that are not offered take the same road through refuseOperation, with
 * a body that returns a fixed error. Backup keys travel in a shared holder that wipes them.
 */
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/i_service_not_implemented.h"
#include "core/entry_call.h"
#include "core/exception_to_error_desc.h"
#include "core/log_level.h"
#include "service/operation_bodies.h"
#include "service/service.h"
#include "service/service_run_async.h"
#include "service/service_tasks.h"
#include "service/user_info.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {
namespace {

// The public half of every asynchronous operation: a call while the service
// or its user is not ready is dropped without an answer; otherwise the
// frame runs `body` on the pool. Nothing is thrown to the host.
template <typename R, typename TaskT, typename Fn>
void startOperation(const Service& service, const std::string& request_id,
                    const std::string& operation, Fn&& body) {
  // The try covers the readiness check, the building of the std::function and the hand-over to
  // runAsync. A throw here ends in the log alone, so the host gets no answer for that request ID.
  try {
    if (!service.isInitedAndAuthed()) return;
    // std::function needs a copyable callable, so a body cannot capture a move-only object
    // directly. The conversion also lets a body return either a plain R or an ErrorDesc.
    service.runAsync<R, TaskT>(
        request_id, operation,
        std::function<ErrorOrResult<R, ErrorDesc>(const std::shared_ptr<Context>&)>(
            std::forward<Fn>(body)));
  } catch (...) {
    // The name comes from `operation`, since __func__ would read startOperation for whichever
    // operation failed. The exception is read through current_exception because catch (...) also
    // takes types that do not derive from std::exception.
    service.Log(nullptr, nullptr, operation, __LINE__,
                "not started: " + GetExceptionMessage(std::current_exception()), LogLevel_Error);
  }
}

// An operation this library does not offer: answered once, with code 1 and
// the text of the interface's default.
template <typename R, typename TaskT>
void refuseOperation(const Service& service, const std::string& request_id,
                     const std::string& operation, const char* text) {
  // A refusal passes the same readiness check as a real operation, so before the user is ready it
  // too is dropped unanswered. R only fixes the type of the result; no value of it is made.
  startOperation<R, TaskT>(service, request_id, operation,
                           [text](const std::shared_ptr<Context>&) -> ErrorOrResult<R, ErrorDesc> {
                             // `text` is captured as a bare pointer, so it must outlive the queued
                             // body. The callers below pass named constants, not the buffer of a
                             // temporary string.
                             return ErrorDesc(1, text);
                           });
}

// A body's copy of a backup key, wiped when the last copy of the body goes,
// whether it ran or was dropped unrun.
class HeldBackupKey {
 public:
  // The key is taken by value and moved in, so passing a const reference costs one copy and leaves
  // the caller's string untouched.
  explicit HeldBackupKey(std::string key) : key_(std::move(key)) {}
  ~HeldBackupKey() { jexobox::util::WipeString(&key_); }
  // With copying deleted, copies of a body have to share one holder through a shared_ptr, and the
  // wipe runs once, when the last of them goes.
  HeldBackupKey(const HeldBackupKey&) = delete;
  HeldBackupKey& operator=(const HeldBackupKey&) = delete;
  // The reference is good only while the holder lives; a running body keeps the holder alive
  // through its captured shared_ptr.
  const std::string& get() const { return key_; }

 private:
  std::string key_;
};

}  // namespace

namespace operation_bodies {

// The UserInfo is a temporary over the service's global context, made anew for each call, so
// nothing in it carries over from one load to the next.
ErrorOrResult<IdentityAndDevices, ErrorDesc> GetIdentityAndDevices(
    Service& service, const std::shared_ptr<Context>& ctx) {
  return UserInfo(service.GCtx()).LoadIdentityAndDevices(ctx);
}

}  // namespace operation_bodies

void Service::DeviceIsProvisioned(const std::string& request_id) {
  const EntryCall call(lifecycle_);
  // The lambda holds a bare `this`, here as in the other operations, so the service must outlive
  // each body still queued or running.
  startOperation<bool, OnDeviceIsProvisionedTask>(
      *this, request_id, "DeviceIsProvisioned", [this](const std::shared_ptr<Context>& ctx) {
        // The namespace qualifier is needed: inside the member function the bare name would find
        // the member and not the free function.
        return operation_bodies::DeviceIsProvisioned(*this, ctx);
      });
}

void Service::GetIdentityAndDevices(const std::string& request_id) {
  const EntryCall call(lifecycle_);
  startOperation<IdentityAndDevices, OnGetIdentityAndDevicesTask>(
      *this, request_id, "GetIdentityAndDevices", [this](const std::shared_ptr<Context>& ctx) {
        return operation_bodies::GetIdentityAndDevices(*this, ctx);
      });
}

void Service::EnsureDeviceIsProvisioned(const std::string& request_id) {
  const EntryCall call(lifecycle_);
  startOperation<EnsureDeviceIsProvisionedResult, OnEnsureDeviceIsProvisionedTask>(
      *this, request_id, "EnsureDeviceIsProvisioned", [this](const std::shared_ptr<Context>& ctx) {
        return operation_bodies::EnsureDeviceIsProvisioned(*this, ctx);
      });
}

void Service::ProvisionFirstDevice(const std::string& request_id) {
  const EntryCall call(lifecycle_);
  // The name is kept in a string because the body needs it as well. The lambda takes its own copy,
  // as this local is gone once the method returns.
  const std::string operation = "ProvisionFirstDevice";
  startOperation<ProvisionFirstDeviceResult, OnProvisionFirstDeviceTask>(
      *this, request_id, operation, [this, operation](const std::shared_ptr<Context>& ctx) {
        return operation_bodies::ProvisionFirstDevice(*this, ctx, operation);
      });
}

// The request ID is used twice: startOperation takes it for the request, and the body receives its
// own copy together with a copy of the reviewed identity.
void Service::ReviewIdentityAndDevices(const std::string& request_id,
                                       const ReviewedIdentity& reviewed) {
  const EntryCall call(lifecycle_);
  const std::string operation = "ReviewIdentityAndDevices";
  startOperation<ReviewIdentityAndDevicesResult, OnReviewIdentityAndDevicesTask>(
      *this, request_id, operation,
      [this, operation, request_id, reviewed](const std::shared_ptr<Context>& ctx) {
        return operation_bodies::ReviewIdentityAndDevices(*this, ctx, operation, request_id,
                                                          reviewed);
      });
}

void Service::GetDevicesToReviewForBackupKey(const std::string& request_id,
                                             const std::string& backup_key) {
  const EntryCall call(lifecycle_);
  const std::string operation = "GetDevicesToReviewForBackupKey";
  // The holder is made before startOperation checks readiness. If the call is dropped there, the
  // lambda goes, the shared count falls to zero and this copy of the key is wiped at once.
  startOperation<DevicesToReviewForBackupKey, OnGetDevicesToReviewForBackupKeyTask>(
      *this, request_id, operation,
      [this, operation, key = std::make_shared<const HeldBackupKey>(backup_key)](
          const std::shared_ptr<Context>& ctx) {
        return operation_bodies::GetDevicesToReviewForBackupKey(*this, ctx, operation, key->get());
      });
}

void Service::RevokeDevice(const std::string& request_id,
                           const std::vector<JBDeviceID>& device_ids) {
  const EntryCall call(lifecycle_);
  // Forwards as sequence number 0 with nothing acknowledged. Both overloads construct an EntryCall
  // on the same lifecycle, so EntryCall must allow nesting on one thread.
  RevokeDevice(request_id, device_ids, 0, false);
}

void Service::RevokeDevice(const std::string& request_id, const std::vector<JBDeviceID>& device_ids,
                           const std::uint64_t& acknowledged_seqno, bool acknowledged) {
  const EntryCall call(lifecycle_);
  // A nullptr_t result means success carries no value, only the fact that no error came back. The
  // sequence number arrives by reference, but the capture copies the number itself.
  startOperation<std::nullptr_t, OnRevokeDeviceTask>(
      *this, request_id, "RevokeDevice",
      [this, request_id, device_ids, acknowledged_seqno,
       acknowledged](const std::shared_ptr<Context>& ctx) {
        return operation_bodies::RevokeDevice(*this, ctx, request_id, device_ids,
                                              acknowledged_seqno, acknowledged);
      });
}

void Service::RenameDevice(const std::string& request_id, const std::string& name) {
  const EntryCall call(lifecycle_);
  // The request ID is not captured, because this body has no use for it; startOperation already
  // has it for the answer.
  startOperation<std::nullptr_t, OnRenameDeviceTask>(
      *this, request_id, "RenameDevice", [this, name](const std::shared_ptr<Context>& ctx) {
        return operation_bodies::RenameDevice(*this, ctx, name);
      });
}

void Service::RotatePUK(const std::string& request_id) {
  const EntryCall call(lifecycle_);
  // The body gets just the service and the context, so two calls differ only in their request ID
  // and each queues a rotation of its own.
  startOperation<std::nullptr_t, OnRotatePUKTask>(*this, request_id, "RotatePUK",
                                                  [this](const std::shared_ptr<Context>& ctx) {
                                                    return operation_bodies::RotatePUK(*this, ctx);
                                                  });
}

void Service::RotateDeviceKey(const std::string& request_id) {
  const EntryCall call(lifecycle_);
  startOperation<std::nullptr_t, OnRotateDeviceKeyTask>(
      *this, request_id, "RotateDeviceKey", [this](const std::shared_ptr<Context>& ctx) {
        return operation_bodies::RotateDeviceKey(*this, ctx);
      });
}

void Service::GenerateBackupKey(const std::string& request_id) {
  const EntryCall call(lifecycle_);
  // No key comes in here, so no holder is needed; what the body makes goes back inside
  // GenerateBackupKeyResult.
  startOperation<GenerateBackupKeyResult, OnGenerateBackupKeyTask>(
      *this, request_id, "GenerateBackupKey", [this](const std::shared_ptr<Context>& ctx) {
        return operation_bodies::GenerateBackupKey(*this, ctx);
      });
}

void Service::SetLockdownMode(const std::string& request_id, bool enable) {
  const EntryCall call(lifecycle_);
  // Switching on and switching off share this one path; `enable` is passed through and decided on
  // in the body.
  startOperation<std::nullptr_t, OnSetLockdownModeTask>(
      *this, request_id, "SetLockdownMode",
      [this, request_id, enable](const std::shared_ptr<Context>& ctx) {
        return operation_bodies::SetLockdownMode(*this, ctx, request_id, enable);
      });
}

void Service::ApproveFromBackupKey(const std::string& request_id, const std::string& backup_key,
                                   const std::uint64_t& seqno,
                                   const std::vector<JBDeviceID>& device_ids, bool acknowledged) {
  const EntryCall call(lifecycle_);
  // The body takes the sequence number before the device IDs, whereas RevokeDevice takes the IDs
  // first. The holder keeps the key readable through key->get() until the body and its copies are
  // gone.
  startOperation<std::nullptr_t, OnApproveFromBackupKeyTask>(
      *this, request_id, "ApproveFromBackupKey",
      [this, request_id, key = std::make_shared<const HeldBackupKey>(backup_key), seqno, device_ids,
       acknowledged](const std::shared_ptr<Context>& ctx) {
        return operation_bodies::ApproveFromBackupKey(*this, ctx, request_id, key->get(), seqno,
                                                      device_ids, acknowledged);
      });
}

void Service::ApproveFromBackupKey(const std::string& request_id, const std::string& backup_key,
                                   const std::uint64_t& seqno) {
  const EntryCall call(lifecycle_);
  // A call with sequence number 7 goes on as (request_id, backup_key, 7, {}, false): no devices
  // listed and nothing acknowledged. The key is not put in a holder here, since the longer
  // overload does that.
  ApproveFromBackupKey(request_id, backup_key, seqno, {}, false);
}

void Service::GetProvisioningIdentityChanges(const std::string& request_id) {
  const EntryCall call(lifecycle_);
  // The type arguments must still be the operation's own, because the refusal reaches the host
  // through this operation's task type.
  refuseOperation<IdentityChanges, OnGetProvisioningIdentityChangesTask>(
      *this, request_id, "GetProvisioningIdentityChanges",
      i_service_not_implemented::kGetProvisioningIdentityChanges);
}

// The unnamed parameters are never read, so their content cannot change the answer.
void Service::ProvisioningReviewIdentityChanges(const std::string& request_id, const DeviceInfo&,
                                                const ReviewedIdentity&) {
  const EntryCall call(lifecycle_);
  refuseOperation<std::nullptr_t, OnProvisioningReviewIdentityChangesTask>(
      *this, request_id, "ProvisioningReviewIdentityChanges",
      i_service_not_implemented::kProvisioningReviewIdentityChanges);
}

void Service::GetIdentityChanges(const std::string& request_id) {
  const EntryCall call(lifecycle_);
  refuseOperation<IdentityChanges, OnGetIdentityChangesTask>(
      *this, request_id, "GetIdentityChanges", i_service_not_implemented::kGetIdentityChanges);
}

void Service::ReviewIdentityChanges(const std::string& request_id, const ReviewedIdentity&) {
  const EntryCall call(lifecycle_);
  refuseOperation<std::nullptr_t, OnReviewIdentityChangesTask>(
      *this, request_id, "ReviewIdentityChanges",
      i_service_not_implemented::kReviewIdentityChanges);
}

void Service::GroupCreate(const std::string& request_id, const GroupIdentifier&) {
  const EntryCall call(lifecycle_);
  refuseOperation<std::nullptr_t, OnGroupCreateTask>(*this, request_id, "GroupCreate",
                                                     i_service_not_implemented::kGroupCreate);
}

void Service::GroupListMembersAndInfo(const std::string& request_id, const GroupIdentifier&) {
  const EntryCall call(lifecycle_);
  refuseOperation<GroupMembersAndInfo, OnGroupListMembersAndInfoTask>(
      *this, request_id, "GroupListMembersAndInfo",
      i_service_not_implemented::kGroupListMembersAndInfo);
}

// Neither member list is looked at: empty lists or repeated members get the same refusal as valid
// ones.
void Service::GroupChangeMembers(const std::string& request_id, const GroupIdentifier&,
                                 const std::vector<GroupMemberWithCapabilities>&,
                                 const std::vector<GroupMember>&) {
  const EntryCall call(lifecycle_);
  refuseOperation<std::nullptr_t, OnGroupChangeMembersTask>(
      *this, request_id, "GroupChangeMembers", i_service_not_implemented::kGroupChangeMembers);
}

void Service::GroupApproveMembers(const std::string& request_id, const GroupIdentifier&,
                                  const std::vector<GroupMember>&) {
  const EntryCall call(lifecycle_);
  refuseOperation<std::nullptr_t, OnGroupApproveMembersTask>(
      *this, request_id, "GroupApproveMembers", i_service_not_implemented::kGroupApproveMembers);
}

void Service::GroupChangeSettings(const std::string& request_id, const GroupIdentifier&,
                                  const GroupSettingsChangeRequest&) {
  const EntryCall call(lifecycle_);
  refuseOperation<std::nullptr_t, OnGroupChangeSettingsTask>(
      *this, request_id, "GroupChangeSettings", i_service_not_implemented::kGroupChangeSettings);
}

// A refused join changes nothing in the service; the caller learns of it from the error with code
// 1, not from a return value or an exception.
void Service::GroupSelfJoin(const std::string& request_id, const GroupIdentifier&) {
  const EntryCall call(lifecycle_);
  refuseOperation<std::nullptr_t, OnGroupSelfJoinTask>(*this, request_id, "GroupSelfJoin",
                                                       i_service_not_implemented::kGroupSelfJoin);
}

}  // namespace jexobase
