#include "devicekeys/unconfirmed_device_posts.h"

#include <exception>
#include <map>

#include "core/client_exception.h"
#include "core/context.h"
#include "core/labeling_logger.h"
#include "core/worker_only_mutex.h"
#include "devicekeys/device_key_post.h"
#include "devicekeys/ephemeral_key_list_tasks.h"
#include "runtime/manager.h"
#include "runtime/task.h"

namespace jexobase {

namespace {

constexpr auto kHeldUnderAnotherKWK = static_cast<InternalErrorExtendedCode>(191);
constexpr auto kClearedWhilePosted = static_cast<InternalErrorExtendedCode>(192);

// Whether the server's answer names the KWK posted. A KWK is secret: the
// comparison takes the same time wherever the two differ.
bool HoldsPosted(const UnconfirmedDevicePosts::HeldKWK& held, const SecretKeySeedBase& posted) {
  return held && held->Seed() == posted.Seed();
}

enum class PostState { kUnderWay, kUnknown, kRefused };

struct RecordPost {
  RecordDigest record;
  PostState state;
  SecretKeySeedBase kwk;
};

struct NamePosts {
  // Held by the post under way.
  WorkerOnlyMutex turn;
  std::optional<RecordPost> latest;
};

// One for the process: every poster, of every context and host object,
// reads the same store. A name stays once posted (its turn may be waited
// on without the lock): as many as the users and options signed in.
struct ProcessPosts {
  std::mutex mutex;
  std::map<std::string, NamePosts> names;
};

ProcessPosts& processPosts() {
  static ProcessPosts posts;
  return posts;
}

NamePosts& postsOf(const std::string& name) {
  ProcessPosts& posts = processPosts();
  const std::lock_guard<std::mutex> lock(posts.mutex);
  return posts.names[name];
}

// A post under way of one record: its turn held, until it ends with an
// outcome; one that ends otherwise counts as unknown.
class UnderWay {
 public:
  UnderWay(Context& ctx, const std::string& name, const RecordDigest& record,
           const SecretKeySeedBase& kwk)
      : of_name_(postsOf(name)), record_(record) {
    of_name_.turn.LockUnlessCanceled(ctx);
    const std::lock_guard<std::mutex> lock(processPosts().mutex);
    of_name_.latest = RecordPost{record, PostState::kUnderWay, kwk};
  }
  ~UnderWay() {
    if (!ended_) End(PostState::kUnknown);
  }
  UnderWay(const UnderWay&) = delete;
  UnderWay& operator=(const UnderWay&) = delete;

  // Keeps the outcome, none for a post the server took, unless a clear
  // took the post meanwhile, and gives the turn back.
  void End(std::optional<PostState> outcome) {
    ended_ = true;
    {
      const std::lock_guard<std::mutex> lock(processPosts().mutex);
      std::optional<RecordPost>& latest = of_name_.latest;
      if (latest && latest->record == record_ && latest->state == PostState::kUnderWay) {
        if (outcome) {
          latest->state = *outcome;
        } else {
          latest.reset();
        }
      }
    }
    of_name_.turn.unlock();
  }

 private:
  NamePosts& of_name_;
  const RecordDigest record_;
  bool ended_ = false;
};

}  // namespace

void UnconfirmedDevicePosts::Post(const std::shared_ptr<Context>& ctx, Manager& manager,
                                  const LabelingLogger& logger, const std::string& name,
                                  const RecordDigest& record, std::unique_ptr<Task> write,
                                  bool ephemeral, const std::string& list,
                                  const SecretKeySeedBase& kwk, const std::function<void()>& post,
                                  const std::function<HeldKWK()>& held) {
  std::uint64_t clears = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    names_.insert(name);
    clears = clears_;
  }
  UnderWay under_way(*ctx, name, record, kwk);
  if (write) manager.PushTask(ctx, std::move(write));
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
          under_way.End(std::nullopt);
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
      // Known before the turn goes: no poster then serves the record.
      under_way.End(refused ? PostState::kRefused : PostState::kUnknown);
      // A clear meanwhile took the record: nothing of it is left to settle
      // or to delete.
      if (clears_ != clears) std::rethrow_exception(failure);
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
  under_way.End(std::nullopt);
  // The device went out with the record: its caller serves nothing of it.
  if (clears_ != clears) {
    throw ClientException(1, "the device key was cleared while it was posted", kClearedWhilePosted);
  }
}

UnconfirmedDevicePosts::Standing UnconfirmedDevicePosts::Of(Context& ctx, const std::string& name,
                                                            const RecordDigest& record) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    names_.insert(name);
  }
  NamePosts& of_name = postsOf(name);
  for (;;) {
    {
      const std::lock_guard<std::mutex> lock(processPosts().mutex);
      const std::optional<RecordPost>& latest = of_name.latest;
      if (!latest || latest->record != record) return {};
      if (latest->state == PostState::kRefused) return {true, std::nullopt};
      if (latest->state == PostState::kUnknown) return {false, latest->kwk};
    }
    // Another poster's post of this very record: its outcome decides.
    of_name.turn.LockUnlessCanceled(ctx);
    of_name.turn.unlock();
  }
}

bool UnconfirmedDevicePosts::Settle(const std::string& name, const RecordDigest& record,
                                    const HeldKWK& held) {
  NamePosts& of_name = postsOf(name);
  const std::lock_guard<std::mutex> lock(processPosts().mutex);
  std::optional<RecordPost>& latest = of_name.latest;
  if (!latest || latest->record != record || latest->state != PostState::kUnknown) {
    throw ClientException(1, "the device key was cleared while its post was unconfirmed",
                          kClearedWhilePosted);
  }
  if (HoldsPosted(held, latest->kwk)) {
    latest.reset();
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

void UnconfirmedDevicePosts::Confirm(const std::string& name, const RecordDigest& record) {
  NamePosts& of_name = postsOf(name);
  const std::lock_guard<std::mutex> lock(processPosts().mutex);
  std::optional<RecordPost>& latest = of_name.latest;
  if (latest && latest->record == record && latest->state != PostState::kUnderWay) latest.reset();
}

void UnconfirmedDevicePosts::Clear() {
  const std::lock_guard<std::mutex> lock(mutex_);
  ++clears_;
  ProcessPosts& posts = processPosts();
  const std::lock_guard<std::mutex> process_lock(posts.mutex);
  for (const std::string& name : names_) {
    const auto found = posts.names.find(name);
    if (found != posts.names.end()) found->second.latest.reset();
  }
  names_.clear();
}

}  // namespace jexobase
