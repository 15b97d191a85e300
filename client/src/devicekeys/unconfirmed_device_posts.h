#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "devicekeys/ephemeral_key_list_tasks.h"
#include "zududur/cpp/secret_key_seed.h"

namespace jexobase {

class Context;
class LabelingLogger;
class Manager;

// The device-key records of a poster, by secret-store name, whose device's
// post ended with its outcome unknown: the request may have reached the key
// server and been stored there, or not. Such a record is kept, and its post
// settled before its device is served, so that a second device of the user
// is made only once the server refused the first. Each is kept with the
// key-wrapping key (KWK) posted with its device: only the server holding
// that one shows the post landed. At most one name per record the poster
// keeps. Thread-safe.
class UnconfirmedDevicePosts {
 public:
  // The server's answer whether it holds a device: the KWK it holds for the
  // device, none when it says it holds none.
  using HeldKWK = std::optional<SecretKeySeedBase>;

  // Runs `post`, the post of the device that the record `name` holds, with
  // `kwk`, that the key server has not confirmed taking. Only a post the
  // server refused (DeviceKeyPostRefused) and whose device it then says it
  // lacks (`held` answers none) takes the record with it: its deletion is
  // queued on `manager`, after the record's write, and a guest's key leaves
  // the stored list `list`; it takes the record only while it still is
  // `record` (DigestOfRecord), for one stored since, by a clear and a new
  // post or by any other writer of the name, is another's. A refused device
  // held under `kwk` counts as posted; any other failure, of the post or of
  // the question, and a device held under another KWK, keeps the record and
  // counts its post as unconfirmed. Failures propagate; a post that goes
  // through is confirmed. A Clear while it runs leaves nothing unconfirmed
  // and deletes nothing, and a post that goes through throws: the record it
  // posted is gone.
  void Post(const std::shared_ptr<Context>& ctx, Manager& manager, const LabelingLogger& logger,
            const std::string& name, const RecordDigest& record, bool ephemeral,
            const std::string& list, const SecretKeySeedBase& kwk,
            const std::function<void()>& post, const std::function<HeldKWK()>& held);
  // The KWK posted with the record `name`'s device if its post is
  // unconfirmed, else none.
  std::optional<SecretKeySeedBase> Unconfirmed(const std::string& name) const;
  // Settles the unconfirmed post of the record `name` by `held`, the
  // server's answer for its device: true when the server holds the KWK
  // posted, which confirms it; false when it holds none (the caller posts
  // the device again). The KWK of another post throws and keeps the post
  // unconfirmed, as does a record cleared since it was found unconfirmed:
  // neither is served.
  bool Settle(const std::string& name, const HeldKWK& held);
  // The key server holds the device of the record `name`.
  void Confirm(const std::string& name);
  // The poster's records are gone, and with them what their posts left
  // unsettled: a record stored later under the same name is another's.
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SecretKeySeedBase> posted_;
  std::uint64_t clears_ = 0;
};

}  // namespace jexobase
