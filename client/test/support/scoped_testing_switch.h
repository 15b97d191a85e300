#pragma once

namespace jexobase::testing {

// Holds the library's testing switch on (retries do not pause) while it
// lives, whatever order the hosts made meanwhile come and go in: each host
// puts back the value it found, which is then on. Made with `on` false, it
// holds the switch off, for a row that times the pauses themselves.
class ScopedTestingSwitch {
 public:
  explicit ScopedTestingSwitch(bool on = true);
  ~ScopedTestingSwitch();
  ScopedTestingSwitch(const ScopedTestingSwitch&) = delete;
  ScopedTestingSwitch& operator=(const ScopedTestingSwitch&) = delete;

 private:
  bool was_testing_;
};

}  // namespace jexobase::testing
