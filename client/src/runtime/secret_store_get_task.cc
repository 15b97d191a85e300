#include "runtime/secret_store_get_task.h"

#include <chrono>
#include <utility>

#include "api/i_secret_store.h"
#include "core/internal_error.h"
#include "runtime/host_app_required.h"
#include "runtime/manager.h"
#include "zududur/cpp/key_types.h"

namespace jexobase {
namespace {

constexpr auto kExtCodeSecretStoreGetTimeout = static_cast<InternalErrorExtendedCode>(87);
constexpr auto kExtCodeSecretStoreAccess = static_cast<InternalErrorExtendedCode>(88);

}  // namespace

SecretStoreGetTask::Result::~Result() { jexobox::util::wipe_bytes(value.data(), value.size()); }

SecretStoreGetTask::SecretStoreGetTask(std::string const& key, std::promise<Result>&& promise,
                                       std::shared_ptr<HostAnswerSignal> signal)
    : key_(key), promise_(std::move(promise)), signal_(std::move(signal)) {}

SecretStoreGetTask::~SecretStoreGetTask() { AbandonAndNotify(promise_, signal_.get()); }

std::vector<std::unique_ptr<Task>> SecretStoreGetTask::Run(TaskInput const& input) {
  log_task(GetType(), input, key_);
  const bool answered = FulfilAndNotify(promise_, signal_.get(), [&] {
    Result result;
    if (!hostAppRequired(input.secret_store, GetType(), "secret store").Get(key_, &result.value)) {
      throw InternalError(1, "failed to access secret store", kExtCodeSecretStoreAccess);
    }
    result.found = !result.value.empty();
    promise_.set_value(std::move(result));
  });
  if (!answered) {
    delay_deallocate_ = true;
  }
  return {};
}

bool SecretStoreGetTask::RunSync(Manager& manager, IClock& clock,
                                 std::shared_ptr<Context> const& ctx, std::string const& key,
                                 std::vector<uint8_t>& value) {
  std::promise<Result> promise;
  std::future<Result> future = promise.get_future();
  auto signal = std::make_shared<HostAnswerSignal>();
  std::unique_ptr<Task> task =
      std::make_unique<SecretStoreGetTask>(key, std::move(promise), signal);

  if (ctx && ctx->IsMainThread()) {
    manager.RunTaskOnMainThread(ctx, task);
    task.reset();
  } else {
    manager.PushTask(ctx, std::move(task));
    if (!signal->WaitFor(clock, ctx, future, kTimeout)) {
      // The task stays queued and runs later; its answer is dropped then.
      throw InternalError(1, "SecretStoreGet timed out", kExtCodeSecretStoreGetTimeout);
    }
  }

  Result result = future.get();
  value = std::move(result.value);
  return result.found;
}

}  // namespace jexobase
