#include "devicekeys/unconfirmed_device_posts.h"

#include <exception>

#include "core/labeling_logger.h"
#include "devicekeys/device_key_post.h"
#include "devicekeys/ephemeral_key_list_tasks.h"
#include "runtime/manager.h"

namespace jexobase {

void UnconfirmedDevicePosts::Post(const std::shared_ptr<Context>& ctx, Manager& manager,
                                  const LabelingLogger& logger, const std::string& name,
                                  bool ephemeral, const std::string& list,
                                  const std::function<void()>& post,
                                  const std::function<bool()>& held) {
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
      // word that it lacks the device decides; a question that fails
      // leaves the outcome unknown.
      try {
        if (held()) {
          logger.Log(ctx, nullptr, __func__, __LINE__,
                     "the key server holds the device whose post it refused", LogLevel_Default);
          Confirm(name);
          return;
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
      if (refused) {
        names_.erase(name);
      } else {
        names_.insert(name);
      }
    }
    // A guest's key goes too: kept, the next call would hand out a device
    // the key server refused, as though the post had succeeded.
    if (refused) manager.PushTask(ctx, UnpostedDeviceKeyDeletion(name, ephemeral, list));
    std::rethrow_exception(failure);
  }
  Confirm(name);
}

bool UnconfirmedDevicePosts::Contains(const std::string& name) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return names_.count(name) != 0;
}

void UnconfirmedDevicePosts::Confirm(const std::string& name) {
  const std::lock_guard<std::mutex> lock(mutex_);
  names_.erase(name);
}

void UnconfirmedDevicePosts::Clear() {
  const std::lock_guard<std::mutex> lock(mutex_);
  names_.clear();
}

}  // namespace jexobase
