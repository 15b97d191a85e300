#pragma once

#include <ostream>
#include <vector>

#include "support/fake_web_service.h"

namespace jexobase::testing {

// A key server's failure of a device-key post that does not say the server
// refused it: the device may have been stored before the failure.
struct UnknownPostOutcome {
  const char* name;
  FakeHTTPAnswer answer;
  friend void PrintTo(const UnknownPostOutcome& c, std::ostream* os) { *os << c.name; }
};

// Every kind of such failure: server errors and a transport failure. After
// any of them a poster must keep the device it posted and post no other;
// only a refusal (an error status below 500) lets it make a new one.
std::vector<UnknownPostOutcome> UnknownPostOutcomes();

}  // namespace jexobase::testing
