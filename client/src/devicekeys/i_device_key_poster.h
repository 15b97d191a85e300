#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/init_user_persistent_auth_options.h"

namespace jexobase {

class AwaitedDeletions;
class Context;
class DeviceKeyProvider;

// Posts, rotates and clears the device key of one signed-in user; the
// per-user context owns one. Called on worker threads.
class IDeviceKeyPoster {
 public:
  virtual ~IDeviceKeyPoster() = default;

  // Afterwards the provider holds the device key: the one it already had,
  // one loaded from the cache or the secret store, or a new one that has
  // been stored and posted.
  virtual void EnsureDeviceKey(const std::shared_ptr<Context>& ctx, DeviceKeyProvider& provider,
                               const InitUserPersistentAuthOptions& options) = 0;
  // Replaces the device key by a new one everywhere.
  virtual void RotateDeviceKey(const std::shared_ptr<Context>& ctx,
                               DeviceKeyProvider& provider) = 0;
  // Forgets the cached device secret and leaves the provider without key.
  virtual void ClearCache(const std::shared_ptr<Context>& ctx, DeviceKeyProvider& provider) = 0;
  // Deletes the device key from the host's secret store, then ClearCache.
  // The deletions queued: a notice to the host that the key is gone waits
  // behind them (AwaitedDeletions::Behind).
  virtual std::shared_ptr<AwaitedDeletions> ClearDeviceKeyLocal(const std::shared_ptr<Context>& ctx,
                                                                DeviceKeyProvider& provider) = 0;

  // Whether the stored key record shows that the installed device was on
  // its user's chain, or cannot show it never was: it names the device's key
  // generation there, as a record does once the device's first link was
  // seen on the chain and every record a rotation writes does. A device whose
  // first post failed has a record that names generation 0, never on a
  // chain. A record that names none at all was made by an earlier release,
  // which named none whether or not the device was on the chain: it counts
  // as on it until a check marks it. The record outlives the user's
  // database, so a chain denied to a device it shows on it is one the
  // device was on. A record that cannot be read (the store failed the read,
  // or what it holds does not parse) shows neither: the call throws, and the
  // next one reads it again. A poster that keeps no such record answers
  // false.
  //
  // Another instance over the same store (a helper process of the host's)
  // may mark the record, and the host may remove it, at any moment: what
  // the answer goes on to decide says whether the record as the poster last
  // read or wrote it will do.
  enum class StandingUse {
    // It lets a first link be posted, or refuses for good: read from the
    // host's store.
    kDecides,
    // A background question whose answer only skips work: the record as
    // last known, so that the store is asked nothing at moments the host
    // cannot tell.
    kSkipsWork,
  };
  virtual bool StoredRecordShowsDeviceOnChain(const std::shared_ptr<Context>&, StandingUse) {
    return false;
  }
  // The entries of the host's secret store, named as the host sees them,
  // that the installed device's key record is loaded from. With them gone,
  // the next sign-in of a service started anew makes a new device, whose
  // record shows it on no chain: the host's way to start the user over on
  // this device. None for a poster that keeps no such record.
  virtual std::vector<std::string> KeyRecordNames() const { return {}; }
  // Marks the stored record of the installed device, seen active on the
  // chain at key generation `generation`, as StoredRecordShowsDeviceOnChain
  // reads it; a record the store holds marked already is left as it is.
  virtual void MarkStoredRecordOnChain(const std::shared_ptr<Context>&, std::uint32_t) {}
  // Before a link that puts the installed device on its chain is first
  // sent: the record shows the device on it at generation `generation` from
  // then on, for the link may land whatever answer comes back. Throws when
  // the record cannot be marked (the store failed or dropped the write, or
  // holds no record of the device), so that nothing is sent meanwhile.
  // Whether the record, as read from the store just before the mark, showed
  // the device on the chain already: only then may a link of it have been
  // sent before, by this instance or another.
  virtual bool MarkStoredRecordBeforeItsFirstLink(const std::shared_ptr<Context>&, std::uint32_t) {
    return false;
  }
  // After the key server refused outright every send of that link: the
  // record shows the device never on a chain again, as before the mark.
  virtual void UnmarkStoredRecordAfterARefusal(const std::shared_ptr<Context>&) {}
};

}  // namespace jexobase
