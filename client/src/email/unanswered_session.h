#pragma once

// What the answer of an opened decrypter session holds on to its session
// until that answer reaches the host. A host never told an id can never
// close it, so a session whose answer is dropped (a take-down flushes the
// answers still waiting, a queue refuses it, the host app is gone) closes
// when the answer goes, and its keys go with it.

#include <cstdint>
#include <memory>

namespace jexobase::jxmail {

class DecrypterSessionTable;

class UnansweredSession {
 public:
  // `table` may be gone by the time the answer goes: its sessions went
  // with it.
  UnansweredSession(std::weak_ptr<DecrypterSessionTable> table, std::uint64_t id);
  ~UnansweredSession();
  UnansweredSession(UnansweredSession const&) = delete;
  UnansweredSession& operator=(UnansweredSession const&) = delete;

  // The host is being told the id: from now on the session is its to close.
  void Told();

 private:
  std::weak_ptr<DecrypterSessionTable> table_;
  std::uint64_t id_;
  bool told_ = false;
};

}  // namespace jexobase::jxmail
