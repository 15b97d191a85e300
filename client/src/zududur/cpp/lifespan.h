#pragma once

#include <cstdint>
#include <string>

#include "core/clock.h"

namespace client {
class Lifespan;
}  // namespace client
namespace raradiver::v1 {
class Lifespan;
}  // namespace raradiver::v1

namespace jexobase {

// A validity interval in nanoseconds since the Unix epoch (UTC), the unit of
// IClock::UTCnow. A moment is inside when start - 1 s < t < end: one second of
// tolerance before the start for clocks that run slightly behind, none at the
// end.
class Lifespan {
 public:
  Lifespan(int64_t start, int64_t end) : start(start), end(end) {}
  explicit Lifespan(const ::client::Lifespan& message);
  // An unset start or end time counts as 0.
  explicit Lifespan(const ::raradiver::v1::Lifespan& message);

  bool Covers(const int64_t& t) const;
  bool CoversNow(IClock* clock) const;
  // True once the clock has reached end.
  bool Expired(IClock* clock) const;
  // "[start: <local time> end: <local time>]".
  std::string printf() const;

  int64_t start;
  int64_t end;
};

}  // namespace jexobase
