#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api/review_identity_and_devices_result.h"
#include "api/reviewed_identity.h"
#include "core/error_desc.h"
#include "core/error_or_result.h"
#include "service/service.h"

namespace jexobase {

class Context;
class User;

namespace operation_bodies {

// Where a review takes its escrow action from: the service's own
// calculation in the operation, another one where a test needs an escrow
// admin that the service does not name.
using EscrowActionCalculation = std::function<ErrorOrResult<Service::EscrowAction, ErrorDesc>(
    const std::shared_ptr<Context>&, const std::shared_ptr<const User>&, ReviewedIdentity&)>;

// The review body with its escrow action from `calculate`.
ErrorOrResult<ReviewIdentityAndDevicesResult, ErrorDesc> ReviewIdentityAndDevicesWith(
    Service& service, const std::shared_ptr<Context>& ctx, const std::string& operation,
    const std::string& request_id, const ReviewedIdentity& reviewed,
    const EscrowActionCalculation& calculate);

}  // namespace operation_bodies
}  // namespace jexobase
