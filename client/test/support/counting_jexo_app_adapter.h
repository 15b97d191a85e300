#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "facade/jexo_app_adapter.h"

namespace jexobase::testing {

// The host adapter, telling its host what library threads wait on it for:
// how many events they queued for the next Pump, and whether one of them
// polls for meeting values, which sleeps on real time between its reads. A
// host that must know whether a Heartbeat carried anything asks TakeQueued
// after it pumps.
class CountingJexoAppAdapter : public JexoAppAdapter {
 public:
  using JexoAppAdapter::JexoAppAdapter;

  void addEvent(const std::shared_ptr<JexoAppEvent>& event) override {
    queued_.fetch_add(1);
    JexoAppAdapter::addEvent(event);
  }

  std::vector<Bytes> PollForMeetingValues(const std::shared_ptr<Context>& ctx, IJexoMeetingApp* app,
                                          const MeetingDesc& desc,
                                          const MeetingParticipant& participant,
                                          const std::vector<std::string>& keys,
                                          std::chrono::nanoseconds timeout) override {
    const PollScope poll(polls_);
    return JexoAppAdapter::PollForMeetingValues(ctx, app, desc, participant, keys, timeout);
  }

  // How many events were queued since the last call.
  std::size_t TakeQueued() { return queued_.exchange(0); }
  bool HasQueued() const { return queued_.load() > 0; }
  bool Polling() const { return polls_.load() > 0; }

 private:
  // Counts one poll for as long as it runs.
  class PollScope {
   public:
    explicit PollScope(std::atomic<int>& polls) : polls_(polls) { polls_.fetch_add(1); }
    ~PollScope() { polls_.fetch_sub(1); }
    PollScope(const PollScope&) = delete;
    PollScope& operator=(const PollScope&) = delete;

   private:
    std::atomic<int>& polls_;
  };

  std::atomic<std::size_t> queued_{0};
  std::atomic<int> polls_{0};
};

}  // namespace jexobase::testing
