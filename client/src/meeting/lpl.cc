#include "meeting/lpl.h"

#include <string>

#include "core/log_level.h"
#include "runtime/global_context.h"

namespace jexobase::lpl {

Runner::Runner(GlobalContext* gctx) : Contextified(gctx), LabelingLogger(gctx->GetLog(), "LPL") {}

Runner::~Runner() = default;

bool Runner::ShouldRekeyOnRosterChange(const std::shared_ptr<Context>& ctx) {
  std::lock_guard<std::mutex> lock(mutex_);
  Log(ctx, nullptr, "ShouldRekeyOnRosterChange", __LINE__,
      "last_broadcast_gen_: " + std::to_string(last_broadcast_gen_) +
          " mk_seqno: " + std::to_string(mk_seqno_),
      LogLevel_Debug);
  return is_leader_ && last_broadcast_gen_ == mk_seqno_;
}

void Runner::SetLeaderAndGenerations(bool is_leader, std::uint32_t last_broadcast_gen,
                                     std::uint32_t mk_seqno) {
  std::lock_guard<std::mutex> lock(mutex_);
  is_leader_ = is_leader;
  last_broadcast_gen_ = last_broadcast_gen;
  mk_seqno_ = mk_seqno;
}

}  // namespace jexobase::lpl
