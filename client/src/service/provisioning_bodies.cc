// The provisioning operations: both leave the decision to
// provisionCurrentDevice and differ in what they make of its answer.

#include <exception>
#include <string>

#include "core/client_exception.h"
#include "core/enum_names.h"
#include "core/log_level.h"
#include "service/operation_bodies.h"
#include "service/service.h"
#include "service/user_info.h"
#include "util/public_type_names.h"

namespace jexobase::operation_bodies {
namespace {

using Result = EnsureDeviceIsProvisionedResult::Result;

constexpr auto kAlreadyProvisionedExtCode = static_cast<InternalErrorExtendedCode>(118);

}  // namespace

// Fails in two ways: a refusal by provisionCurrentDevice comes back as an ErrorDesc, while a
// failed load after NO_TRUSTED_IDENTITY leaves as an exception.
ErrorOrResult<EnsureDeviceIsProvisionedResult, ErrorDesc> EnsureDeviceIsProvisioned(
    Service& service, const std::shared_ptr<Context>& ctx) {
  const ErrorOrResult<Result, ErrorDesc> provisioned = service.provisionCurrentDevice(ctx, false);
  if (!provisioned.is_result()) return provisioned.get_error();
  EnsureDeviceIsProvisionedResult out;
  out.result = provisioned.get_result();
  // Nothing is loaded for a device that was already provisioned, so the caller gets the result
  // alone.
  if (out.result == Result::ALREADY_PROVISIONED) return out;
  try {
    out.identity_and_devices = UserInfo(service.GCtx()).LoadIdentityAndDevices(ctx);
    // Raised only once the load has returned: after a load failure that is merely logged, the
    // caller still gets the result, and this flag tells it that the identity and devices did not
    // come with it.
    out.identity_and_devices_loaded = true;
  } catch (const std::exception& e) {
    service.Log(ctx, nullptr, "operator()", __LINE__,
                std::string("Failed LoadIdentityAndDevices: ") + e.what(), LogLevel_Error);
    // A device just added stays added; without a chain the identity is all
    // the host asked for.
    if (out.result == Result::NO_TRUSTED_IDENTITY) throw;
  }
  return out;
}

ErrorOrResult<ProvisionFirstDeviceResult, ErrorDesc> ProvisionFirstDevice(
    Service& service, const std::shared_ptr<Context>& ctx, const std::string& operation) {
  const ErrorOrResult<Result, ErrorDesc> provisioned = service.provisionCurrentDevice(ctx, true);
  if (!provisioned.is_result()) return provisioned.get_error();
  // Logged ahead of the check below, since the returned object is the same empty one for every
  // other outcome and does not tell which it was.
  service.Log(ctx, nullptr, operation, __LINE__,
              "provisionCurrentDevice returned: " + to_string(provisioned.get_result()),
              LogLevel_Debug);
  // What EnsureDeviceIsProvisioned returns as a success is a failure here, and it is thrown, not
  // returned as an ErrorDesc.
  if (provisioned.get_result() == Result::ALREADY_PROVISIONED) {
    throw ClientException(2003, "Current device is already provisioned",
                          kAlreadyProvisionedExtCode);
  }
  return ProvisionFirstDeviceResult{};
}

}  // namespace jexobase::operation_bodies
