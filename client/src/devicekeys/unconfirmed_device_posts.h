#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace jexobase {

class Context;
class LabelingLogger;
class Manager;

// The device-key records of a poster, by secret-store name, whose device's
// post ended with its outcome unknown: the request may have reached the key
// server and been stored there, or not. Such a record is kept, and its post
// settled before its device is served, so that a second device of the user
// is made only once the server refused the first. At most one name per
// record the poster keeps. Thread-safe.
class UnconfirmedDevicePosts {
 public:
  // Runs `post`, the post of the device that the record `name` holds and
  // that the key server has not confirmed taking. Only a post the server
  // refused (DeviceKeyPostRefused) and whose device it then says it lacks
  // (`held`, the server's answer whether it holds the device, false)
  // takes the record with it: its deletion is queued on `manager`, after
  // the record's write, and a guest's key leaves the stored list `list`. A
  // refused device the server holds counts as posted; any other failure,
  // of the post or of the question, keeps the record and counts its post
  // as unconfirmed. Failures propagate; a post that goes through is
  // confirmed.
  void Post(const std::shared_ptr<Context>& ctx, Manager& manager, const LabelingLogger& logger,
            const std::string& name, bool ephemeral, const std::string& list,
            const std::function<void()>& post, const std::function<bool()>& held);
  // Whether the post of the record `name`'s device is unconfirmed.
  bool Contains(const std::string& name) const;
  // The key server holds the device of the record `name`.
  void Confirm(const std::string& name);
  // The poster's records are gone, and with them what their posts left
  // unsettled: a record stored later under the same name is another's.
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::set<std::string> names_;
};

}  // namespace jexobase
