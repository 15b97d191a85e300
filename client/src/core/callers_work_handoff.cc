#include "core/callers_work_handoff.h"

#include <utility>

namespace jexobase {

CallersWorkHandoff::CallersWorkHandoff()
    : CallersWorkHandoff(OutsideWaitWatch::Running(), CarriedRequest::Running()) {}

CallersWorkHandoff::CallersWorkHandoff(std::uint64_t watch, CarriedRequest::Request request)
    : watch_(watch), request_(std::move(request)) {}

CallersWorkHandoff CallersWorkHandoff::exchange(const CallersWorkHandoff& carried) {
  return {CarriedWatch::Exchange(carried.watch_), CarriedRequest::Exchange(carried.request_)};
}

CallersWorkHandoff::Join::Join(const CallersWorkHandoff& handoff) : previous_(exchange(handoff)) {}

CallersWorkHandoff::Join::~Join() { (void)exchange(previous_); }

}  // namespace jexobase
