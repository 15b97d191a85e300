#pragma once

namespace jexobase::testing {

// Holds the library's testing switch on (key-server retries do not sleep)
// while it lives, whatever order the hosts made meanwhile come and go in:
// each host puts back the value it found, which is then on.
class ScopedTestingSwitch {
 public:
  ScopedTestingSwitch();
  ~ScopedTestingSwitch();
  ScopedTestingSwitch(const ScopedTestingSwitch&) = delete;
  ScopedTestingSwitch& operator=(const ScopedTestingSwitch&) = delete;

 private:
  bool was_testing_;
};

}  // namespace jexobase::testing
