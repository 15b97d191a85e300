#include "zududur/cpp/lifespan.h"

#include <limits>

#include "client/device_key.pb.h"
#include "core/time_format.h"
#include "raradiver/v1/types.pb.h"

namespace jexobase {

namespace {
constexpr int64_t kOneSecondNs = 1'000'000'000;
}  // namespace

Lifespan::Lifespan(const ::client::Lifespan& message)
    : start(message.start()), end(message.end()) {}

Lifespan::Lifespan(const ::raradiver::v1::Lifespan& message)
    : start(message.start().time()), end(message.end().time()) {}

bool Lifespan::Covers(const int64_t& t) const {
  // start - 1 s < t, written so that a start within a second of the smallest
  // time (which a peer may send) does not overflow: such a start lies below
  // every t anyway.
  const bool after_start =
      start < std::numeric_limits<int64_t>::min() + kOneSecondNs || start - kOneSecondNs < t;
  return after_start && t < end;
}

bool Lifespan::CoversNow(IClock* clock) const { return Covers(clock->UTCnow()); }

bool Lifespan::Expired(IClock* clock) const { return clock->UTCnow() >= end; }

std::string Lifespan::printf() const {
  return "[start: " + fmtTime(start) + " end: " + fmtTime(end) + "]";
}

}  // namespace jexobase
