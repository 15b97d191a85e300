#pragma once

// One watch over every heap block the process frees: a block that still
// holds a registered secret is a copy the library let go of unwiped. The
// fakes register what they make, hand out or receive in the clear, so a
// scenario built from them is watched without naming its secrets; a
// listener (system suite) runs one session per test and fails the test on
// a finding.
//
// The sanitizer runtime's free hook does the looking: it runs on every free
// of every thread before the block is poisoned or reused. It is kept cheap:
// no stack capture (set JEXOBASE_FREED_SECRET_STACKS=1 to print the stack of
// each finding when re-running a failing test), blocks shorter than a
// secret are skipped, whether a block was made on the host's side is
// answered by a small table in the cache for nearly every block, and one
// pass over the block looks its 8-byte words at every 8th byte up in a
// table of the secrets' words, whatever their number, with memcmp
// confirming a candidate. Without a sanitizer runtime nothing is watched.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace jexobase::testing_util {

enum class SecretKind {
  kAccessToken,
  kKeyWrappingKey,
  kDeviceKey,
  kPerUserKeySeed,
  kEscrowedKey,
  kBackupKeyText,
  kPieceKey,
  kMeetingKey,
  kPhoneKey,
  kIdentityProviderToken,
  kStoredSecret,
};

const char* SecretKindName(SecretKind kind);

// The kinds of secret of which the library wipes every copy it makes. A
// watched suite registers each of them at least once over its run: a kind
// no fake registers would be let go of unwiped unseen.
inline constexpr std::array<SecretKind, 8> kWipedSecretKinds = {
    SecretKind::kAccessToken,    SecretKind::kKeyWrappingKey,        SecretKind::kDeviceKey,
    SecretKind::kPerUserKeySeed, SecretKind::kEscrowedKey,           SecretKind::kBackupKeyText,
    SecretKind::kPieceKey,       SecretKind::kIdentityProviderToken,
};

// Whether a secret of `kind` was registered within any session since the
// program started (sessions end, this is kept).
bool KindRegistered(SecretKind kind);

// The shortest secret watched. A shorter value is not registered: it would
// match unrelated bytes by chance, and every block of at least this size is
// scanned, so a shorter floor would scan nearly every free.
inline constexpr std::size_t kShortestWatchedSecret = 16;

// How a secret sits in a freed block.
enum class SecretForm { kRaw, kBase64Url, kBase64, kFramedBase64Url };

const char* SecretFormName(SecretForm form);

// Within a session, registers `bytes` as a secret of `kind` until it ends (a value
// already registered is kept once), with each text it becomes when the
// library encodes it in a request or a frame (support/encoded_forms.h).
// A form shorter than kShortestWatchedSecret is ignored. Thread-safe; never call from a heap
// hook.
void WatchSecret(SecretKind kind, std::string_view bytes);
inline void WatchSecret(SecretKind kind, const std::vector<std::uint8_t>& bytes) {
  WatchSecret(kind, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
template <std::size_t N>
void WatchSecret(SecretKind kind, const std::array<std::uint8_t, N>& bytes) {
  WatchSecret(kind, std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}

// While one is alive on a thread, that thread's frees are the host's (a
// fake keeping or dropping what the library handed it), not the library's,
// and are not looked at; so are the blocks it makes meanwhile, wherever
// they are freed later (a fake's records, the copies its accessors hand
// the test). Nests.
class HostSide {
 public:
  HostSide();
  ~HostSide();
  HostSide(const HostSide&) = delete;
  HostSide& operator=(const HostSide&) = delete;
};

// Inside a HostSide: the fake hands control back to the library (delivers
// an answer, runs a test's action that calls in), whose frees count again.
class LibrarySide {
 public:
  LibrarySide();
  ~LibrarySide();
  LibrarySide(const LibrarySide&) = delete;
  LibrarySide& operator=(const LibrarySide&) = delete;

 private:
  int saved_;
};

// A fake's own teardown is the host's too: the fake's destructor body calls
// Enter, and this member, declared first so that it is destroyed last,
// leaves once every other member is gone.
class HostSideTeardown {
 public:
  HostSideTeardown() = default;
  ~HostSideTeardown();
  HostSideTeardown(const HostSideTeardown&) = delete;
  HostSideTeardown& operator=(const HostSideTeardown&) = delete;
  void Enter();

 private:
  bool entered_ = false;
};

// A freed block that held a registered secret.
struct FreedSecret {
  SecretKind kind;
  SecretForm form;
  std::size_t block_size;
};

// One session: from construction, the registry starts empty and findings
// are kept; they are read back while it is alive. One at a time.
class FreedSecretSession {
 public:
  FreedSecretSession();
  ~FreedSecretSession();
  FreedSecretSession(const FreedSecretSession&) = delete;
  FreedSecretSession& operator=(const FreedSecretSession&) = delete;

  static bool Available();
  std::vector<FreedSecret> Findings() const;
};

// The hook's part for the focused FreedMemoryWatch: up to 4 patterns of 1
// to 128 bytes, counted apart from the session's findings.
namespace freed_watch_detail {
void SetPatterns(const std::vector<std::vector<std::uint8_t>>& patterns);
void ClearPatterns();
int PatternHits();
bool InstallHook();
}  // namespace freed_watch_detail

}  // namespace jexobase::testing_util
