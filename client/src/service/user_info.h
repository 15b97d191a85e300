#pragma once

#include <memory>
#include <vector>

#include "api/identity_and_devices.h"
#include "client/sigchains.pb.h"
#include "core/labeling_logger.h"
#include "runtime/contextified.h"

namespace jexobase {

class Context;
class GlobalContext;
class User;

// The signed-in user's identity with its devices, as the host shows it for
// review. With a chain, identity facts come from the verified chain with
// their times and review state; before the device is provisioned (the user
// has no chain), from the key server's contact record, unverified. Phone
// numbers always come from the key server. Made for one call on a worker.
class UserInfo : public Contextified, public LabelingLogger {
 public:
  explicit UserInfo(GlobalContext* gctx);
  ~UserInfo() override;

  // Only the load of the own user selects the key server's form: a missing
  // chain met later (an escrow admin's, say) fails the listing like any
  // other error, so that chain and key-server data are never mixed.
  IdentityAndDevices LoadIdentityAndDevices(const std::shared_ptr<Context>& ctx) const;

  // The parts of the listing. The histories are the chain's records, oldest
  // first; the former values come out newest first.
  void loadIdentityFromSigchain(const std::shared_ptr<Context>& ctx, const User& user,
                                IdentityAndDevices& out) const;
  void formatSigchainUserEmails(const std::shared_ptr<Context>& ctx,
                                const std::vector<client::LocalEmailDetails>& history,
                                IdentityAndDevices& out) const;
  void formatSigchainADNs(const std::shared_ptr<Context>& ctx,
                          const std::vector<client::LocalADNDetailsForAccountChain>& history,
                          IdentityAndDevices& out) const;
  void loadPhoneNumbersFromKeyserver(const std::shared_ptr<Context>& ctx,
                                     IdentityAndDevices& out) const;
  void loadFromKeyserverWhenNotProvisioned(const std::shared_ptr<Context>& ctx,
                                           IdentityAndDevices& out) const;
  // A chain denied as none to a device its key record shows on it is no
  // "not provisioned": throws ClientException 1 saying why.
  void refuseNoChainToADeviceOnIt(const std::shared_ptr<Context>& ctx) const;
};

}  // namespace jexobase
