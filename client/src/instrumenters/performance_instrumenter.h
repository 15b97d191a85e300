#pragma once

#include "instrumenters/chain_loader_instrumenter.h"
#include "instrumenters/meeting_instrumenter.h"
#include "instrumenters/net_instrumenter.h"

namespace jexobase {

// Meeting, network and chain-loading statistics of one signed-in user. Every
// per-user context starts with a fresh, empty one. The members never change,
// so the getters need no lock and never return null.
class PerformanceInstrumenter {
 public:
  PerformanceInstrumenter() = default;
  PerformanceInstrumenter(const PerformanceInstrumenter&) = delete;
  PerformanceInstrumenter& operator=(const PerformanceInstrumenter&) = delete;
  ~PerformanceInstrumenter() = default;

  MeetingInstrumenter* GetMeetingInstrumenter() { return &meeting_; }
  NetInstrumenter* GetNetInstrumenter() { return &net_; }
  ChainLoaderInstrumenter* GetChainLoaderInstrumenter() { return &chain_loader_; }

 private:
  MeetingInstrumenter meeting_;
  NetInstrumenter net_;
  ChainLoaderInstrumenter chain_loader_;
};

}  // namespace jexobase
