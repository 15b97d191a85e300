#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "core/labeling_logger.h"
#include "runtime/contextified.h"

namespace jexobase {

class Context;

namespace lpl {

// The leader participant list engine of one meeting. Only the query that the
// rekey controller asks is here so far; the leader changes and broadcasts
// that move its members are set through SetLeaderAndGenerations until the
// worker loop is built.
class Runner : public Contextified, public LabelingLogger {
 public:
  explicit Runner(GlobalContext* gctx);
  ~Runner() override;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // True when this device leads and the latest generation it started has
  // already gone out in a heartbeat. The rekey controller calls it with its
  // own mutex held.
  bool ShouldRekeyOnRosterChange(const std::shared_ptr<Context>& ctx);

  // Stands in for the leader changes and broadcasts of the worker loop.
  void SetLeaderAndGenerations(bool is_leader, std::uint32_t last_broadcast_gen,
                               std::uint32_t mk_seqno);

 private:
  std::mutex mutex_;
  bool is_leader_ = false;
  std::uint32_t last_broadcast_gen_ = 0;
  // The mk_seqno of the list state.
  std::uint32_t mk_seqno_ = 0;
};

}  // namespace lpl
}  // namespace jexobase
