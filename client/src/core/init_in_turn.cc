#include "core/init_in_turn.h"

#include "core/labeling_logger.h"
#include "core/lifecycle.h"
#include "core/log_level.h"

namespace jexobase {

std::function<bool()> initStepInTurn(Lifecycle& lifecycle, const LabelingLogger& logger,
                                     Context::SourceApplication source, std::string who,
                                     std::function<void(const std::string& line)> tell_app,
                                     std::function<bool()> start,
                                     std::function<void(const std::shared_ptr<Context>&)> once_up,
                                     bool accepted_ahead) {
  return [&lifecycle, &logger, source, who = std::move(who), tell_app = std::move(tell_app),
          start = std::move(start), once_up = std::move(once_up), accepted_ahead] {
    bool started = false;
    bool refused = false;
    const bool up = lifecycle.Init(
        [&] {
          started = true;
          return start();
        },
        [&](const std::string& reason) {
          refused = true;
          if (tell_app) tell_app(who + ": error inside Init(): " + reason);
        },
        once_up ? std::function<void()>([&] { once_up(Context::NewMainThreadContext(source)); })
                : std::function<void()>());
    const auto ctx = Context::NewMainThreadContext(source);
    // A start that failed, or the refusal, has told the host already.
    if (!up && !started && !refused && accepted_ahead) {
      logger.Log(ctx, nullptr, "Init", __LINE__,
                 who +
                     ": error inside Init(): refused: a call on another thread holds the object "
                     "(a take-down waits for it, or it starts or stops the object)",
                 LogLevel_Error);
    }
    return up;
  };
}

}  // namespace jexobase
