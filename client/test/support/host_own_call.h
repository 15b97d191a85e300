#pragma once

namespace jexobase::testing {

// What the host does of its own accord from inside one of the library's
// calls into it, for as long as this lives on the calling thread: a
// fixture's hook that writes to the shared fake app before the library's
// write lands, a hostile seat's forgery. The calls the fake apps record
// meanwhile are the host's, not the library's: they pass none of the checks
// a library call into the host passes (its own gate pass, a host thread),
// and they use up nothing of the library's call they are made inside.
class HostOwnCall {
 public:
  HostOwnCall();
  ~HostOwnCall();
  HostOwnCall(const HostOwnCall&) = delete;
  HostOwnCall& operator=(const HostOwnCall&) = delete;

  // Whether the calling thread is inside one.
  static bool Inside();
};

}  // namespace jexobase::testing
