#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "facade/jexo_app_adapter.h"

namespace jexobase::testing {

// The host adapter, whose meeting-value reads the host may be asked to
// answer at once on the reading thread, as the adapter answers the reads of
// the host's main thread: a worker's read then waits for no Heartbeat. The
// answer is checked and stripped of its version byte as any other. For a
// harness whose work reads the host many times over and waits for nothing
// else (a fuzz target's chain walks); the host must take reads from any
// thread. Everything else reaches the host through Heartbeat as before.
class InPlaceReadsAdapter : public JexoAppAdapter {
 public:
  using JexoAppAdapter::JexoAppAdapter;

  // Off unless set.
  void SetReadsInPlace(bool in_place) { in_place_.store(in_place); }

  Bytes GetMeetingValue(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                        const MeetingDesc& desc, const MeetingParticipant& participant,
                        const std::string& key, IClock& clock) override {
    return JexoAppAdapter::GetMeetingValue(reader(ctx), app, desc, participant, key, clock);
  }
  Bytes GetMeetingValueWithin(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                              const MeetingDesc& desc, const MeetingParticipant& participant,
                              const std::string& key, std::chrono::nanoseconds limit,
                              IClock& clock) override {
    return JexoAppAdapter::GetMeetingValueWithin(reader(ctx), app, desc, participant, key, limit,
                                                 clock);
  }
  std::vector<Bytes> GetMeetingValuesWithin(const std::shared_ptr<Context>& ctx,
                                            IJexoMeetingApp* app, const MeetingDesc& desc,
                                            const MeetingParticipant& participant,
                                            const std::vector<std::string>& keys,
                                            std::chrono::nanoseconds limit,
                                            IClock& clock) override {
    return JexoAppAdapter::GetMeetingValuesWithin(reader(ctx), app, desc, participant, keys, limit,
                                                  clock);
  }
  std::vector<Bytes> GetMeetingValues(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                                      const MeetingDesc& desc,
                                      const MeetingParticipant& participant,
                                      const std::vector<std::string>& keys,
                                      IClock& clock) override {
    return JexoAppAdapter::GetMeetingValues(reader(ctx), app, desc, participant, keys, clock);
  }

 private:
  // The context a read is made with: the main thread's while reads are
  // answered in place.
  const std::shared_ptr<Context>& reader(const std::shared_ptr<Context>& ctx) const {
    return in_place_.load() ? main_ctx_ : ctx;
  }

  std::atomic<bool> in_place_{false};
  const std::shared_ptr<Context> main_ctx_ = Context::NewMainThreadContext(Context::JB_MEETING);
};

}  // namespace jexobase::testing
