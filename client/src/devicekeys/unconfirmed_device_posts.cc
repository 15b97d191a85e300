#include "devicekeys/unconfirmed_device_posts.h"

#include <exception>

#include "core/client_exception.h"
#include "core/labeling_logger.h"
#include "devicekeys/device_key_post.h"
#include "devicekeys/ephemeral_key_list_tasks.h"
#include "runtime/manager.h"

namespace jexobase {

namespace {

constexpr auto kHeldUnderAnotherKWK = static_cast<InternalErrorExtendedCode>(191);
constexpr auto kClearedWhilePosted = static_cast<InternalErrorExtendedCode>(192);

// Whether the server's answer names the KWK posted. A KWK is secret: the
// comparison takes the same time wherever the two differ.
bool HoldsPosted(const UnconfirmedDevicePosts::HeldKWK& held, const SecretKeySeedBase& posted) {
  return held && held->Seed() == posted.Seed();
}

}  // namespace

void UnconfirmedDevicePosts::Post(const std::shared_ptr<Context>& ctx, Manager& manager,
                                  const LabelingLogger& logger, const std::string& name,
                                  const RecordDigest& record, bool ephemeral,
                                  const std::string& list, const SecretKeySeedBase& kwk,
                                  const std::function<void()>& post,
                                  const std::function<HeldKWK()>& held) {
  std::uint64_t clears = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    clears = clears_;
  }
  try {
    post();
  } catch (const std::exception& e) {
    logger.Log(ctx, nullptr, __func__, __LINE__,
               std::string("failed to post device key: ") + e.what(), LogLevel_Default);
    const std::exception_ptr failure = std::current_exception();
    bool refused = DeviceKeyPostRefused(failure);
    if (refused) {
      // A server may refuse a post it stored: a retry of one whose answer
      // was lost, refused as a repeat, or an error after it acted. Its own
      // word on the device decides: the KWK posted shows the post landed,
      // none that it did not; another KWK is no word on this post, and a
      // question that fails leaves the outcome unknown.
      try {
        const HeldKWK answer = held();
        if (HoldsPosted(answer, kwk)) {
          logger.Log(ctx, nullptr, __func__, __LINE__,
                     "the key server holds the device whose post it refused", LogLevel_Default);
          Confirm(name);
          return;
        }
        if (answer) {
          logger.Log(ctx, nullptr, __func__, __LINE__,
                     "the key server holds another key-wrapping key for the device whose post it "
                     "refused",
                     LogLevel_Default);
          refused = false;
        }
      } catch (const std::exception& question) {
        logger.Log(
            ctx, nullptr, __func__, __LINE__,
            std::string("cannot ask whether the key server holds the device: ") + question.what(),
            LogLevel_Default);
        refused = false;
      }
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      // A clear meanwhile took the record: nothing of it is left to settle
      // or to delete.
      if (clears_ != clears) std::rethrow_exception(failure);
      if (refused) {
        posted_.erase(name);
      } else {
        posted_.insert_or_assign(name, kwk);
      }
    }
    // A guest's key goes too: kept, the next call would hand out a device
    // the key server refused, as though the post had succeeded.
    if (refused) {
      logger.Log(ctx, nullptr, __func__, __LINE__,
                 "the key server holds no device for the refused post: its record goes",
                 LogLevel_Default);
      manager.PushTask(ctx, UnpostedDeviceKeyDeletion(name, ephemeral, list, record));
    }
    std::rethrow_exception(failure);
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  // The device went out with the record: its caller serves nothing of it.
  if (clears_ != clears) {
    throw ClientException(1, "the device key was cleared while it was posted", kClearedWhilePosted);
  }
  posted_.erase(name);
}

std::optional<SecretKeySeedBase> UnconfirmedDevicePosts::Unconfirmed(
    const std::string& name) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = posted_.find(name);
  if (found == posted_.end()) return std::nullopt;
  return found->second;
}

bool UnconfirmedDevicePosts::Settle(const std::string& name, const HeldKWK& held) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = posted_.find(name);
  if (found == posted_.end()) {
    throw ClientException(1, "the device key was cleared while its post was unconfirmed",
                          kClearedWhilePosted);
  }
  if (HoldsPosted(held, found->second)) {
    posted_.erase(found);
    return true;
  }
  // Served, a device held under another KWK would not open its record
  // after a restart; replaced, one whose post did land would stand beside
  // a second. Kept, the next call asks again.
  if (held) {
    throw ClientException(1, "the key server holds another key-wrapping key for the device",
                          kHeldUnderAnotherKWK);
  }
  return false;
}

void UnconfirmedDevicePosts::Confirm(const std::string& name) {
  const std::lock_guard<std::mutex> lock(mutex_);
  posted_.erase(name);
}

void UnconfirmedDevicePosts::Clear() {
  const std::lock_guard<std::mutex> lock(mutex_);
  posted_.clear();
  ++clears_;
}

}  // namespace jexobase
