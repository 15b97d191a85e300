#include "support/freed_secret_watch.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "support/encoded_forms.h"
#include "support/sanitizer_heap_hooks.h"

extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace jexobase::testing_util {
namespace {

// Fixed storage throughout: the hook runs on any thread and must not
// allocate.
// Each secret is kept in up to 16 forms (raw, and three encodings at three
// alignments or nine for the framed one).
constexpr std::size_t kMaxSecrets = 1 << 15;
constexpr std::size_t kMaxSecretBytes = 1024;
constexpr std::size_t kArenaBytes = 1 << 22;
constexpr std::size_t kSlots = 1 << 19;  // open-addressed, at most a quarter full
constexpr std::size_t kFilterShift = 44;
constexpr std::size_t kFilterBits = std::size_t{1} << (64 - kFilterShift);
constexpr std::size_t kMaxFindings = 256;
// The block is looked up by the 8-byte word at every multiple of kStride.
// A secret of at least kWindow + kStride - 1 bytes (every watched one) has
// such a word within its first kStride bytes wherever it sits, so each
// secret is entered under its words at offsets 0 to kStride - 1.
constexpr std::size_t kWindow = 8;
constexpr std::size_t kStride = 8;
static_assert(kShortestWatchedSecret >= kWindow + kStride - 1);

struct Secret {
  SecretKind kind;
  SecretForm form;
  std::size_t size;
  const std::uint8_t* bytes;
};
// An entry: the secret, and where in it the window starts.
struct Entry {
  std::uint32_t secret;
  std::uint32_t offset;
};

std::mutex g_registering;
std::array<std::uint8_t, kArenaBytes> g_arena;
std::size_t g_arena_used = 0;
std::array<Secret, kMaxSecrets> g_secrets;
std::atomic<std::size_t> g_secret_count{0};
// A slot holds a prefix hash (0: empty) and the index of its secret, which
// is written before the hash is published.
std::array<std::atomic<std::uint64_t>, kSlots> g_slot_hash;
std::array<Entry, kSlots> g_slot_entry;
std::size_t g_slots_used = 0;
// One bit per hash's top 20 bits: nearly every word is turned away by a
// single load from a table that stays in the cache.
std::array<std::atomic<std::uint64_t>, kFilterBits / 64> g_filter;

std::atomic<bool> g_session{false};
// One bit per SecretKind registered within a session; never cleared.
std::atomic<std::uint32_t> g_kinds_registered{0};
std::atomic<bool> g_print_stacks{false};
std::array<FreedSecret, kMaxFindings> g_findings;
std::atomic<std::size_t> g_finding_count{0};

// The focused watch's patterns. A free on another thread may still be
// looking at them when the next watch writes them, so they are atomic words
// under a stamp (odd while a watch writes them): the hook copies them and
// keeps the copy only if the stamp did not move meanwhile, and a hit counts
// only for the watch whose stamp it was found under.
constexpr std::size_t kMaxPatterns = 4;
constexpr std::size_t kPatternBytes = 128;
constexpr std::size_t kPatternWords = kPatternBytes / sizeof(std::uint64_t);
struct Pattern {
  std::array<std::atomic<std::uint64_t>, kPatternWords> words{};
  std::atomic<std::size_t> size{0};
};
struct PatternCopy {
  std::array<std::uint8_t, kPatternBytes> bytes{};
  std::size_t size = 0;
};
std::array<Pattern, kMaxPatterns> g_patterns;
std::atomic<std::size_t> g_pattern_count{0};
std::atomic<std::uint32_t> g_pattern_stamp{0};
std::atomic<bool> g_focused{false};
// The stamp the hits were counted under (high half) and their count.
std::atomic<std::uint64_t> g_pattern_hits{0};

__attribute__((tls_model("initial-exec"))) thread_local int t_host_side = 0;

// The blocks made on the host's side during the session (a fake's records,
// the copies its accessors return to the test), wherever they are freed
// later: open-addressed by address, 0 empty, 1 a removed entry. A block
// that does not fit within kMaxProbe slots is not kept, and would be
// reported as the library's.
constexpr std::size_t kHostBlockSlots = 1 << 21;
constexpr std::size_t kMaxProbe = 64;
constexpr std::uintptr_t kRemoved = 1;
std::array<std::atomic<std::uintptr_t>, kHostBlockSlots> g_host_blocks;
// In front of the table, which is too large for any cache: how many kept
// blocks hash to each counter (kSaturated: stays, never counted down). A
// free whose counter is 0 was not made on the host's side, and costs one
// load from this small table instead of a miss in the large one.
constexpr std::size_t kHostCounters = 1 << 19;
constexpr std::uint8_t kSaturated = 0xff;
std::array<std::atomic<std::uint8_t>, kHostCounters> g_host_counts;
// Whether a block was kept since the tables were last cleared: a fresh
// program's first session has nothing to clear.
std::atomic<bool> g_host_blocks_used{false};

std::uint64_t AddressHash(std::uintptr_t block) { return (block >> 4) * 0x9e3779b97f4a7c15ULL; }

std::size_t HostBlockSlot(std::uintptr_t block) {
  return static_cast<std::size_t>(AddressHash(block) >> 43) & (kHostBlockSlots - 1);
}

std::atomic<std::uint8_t>& HostCount(std::uintptr_t block) {
  return g_host_counts[static_cast<std::size_t>(AddressHash(block) >> 13) & (kHostCounters - 1)];
}

void CountHostBlock(std::uintptr_t block, int change) {
  std::atomic<std::uint8_t>& count = HostCount(block);
  std::uint8_t held = count.load(std::memory_order_relaxed);
  while (held != kSaturated &&
         !count.compare_exchange_weak(held, static_cast<std::uint8_t>(held + change),
                                      std::memory_order_relaxed)) {
  }
}

void KeepHostBlock(std::uintptr_t block) {
  g_host_blocks_used.store(true, std::memory_order_relaxed);
  for (std::size_t n = 0, slot = HostBlockSlot(block); n < kMaxProbe;
       ++n, slot = (slot + 1) & (kHostBlockSlots - 1)) {
    std::uintptr_t held = g_host_blocks[slot].load(std::memory_order_relaxed);
    if (held > kRemoved) continue;
    if (g_host_blocks[slot].compare_exchange_strong(held, block, std::memory_order_relaxed)) {
      CountHostBlock(block, 1);
      return;
    }
  }
}

// Whether `block` was made on the host's side; forgets it either way, since
// its address may next be the library's.
bool DropHostBlock(std::uintptr_t block) {
  if (HostCount(block).load(std::memory_order_relaxed) == 0) return false;
  for (std::size_t n = 0, slot = HostBlockSlot(block); n < kMaxProbe;
       ++n, slot = (slot + 1) & (kHostBlockSlots - 1)) {
    std::uintptr_t held = g_host_blocks[slot].load(std::memory_order_relaxed);
    if (held == 0) return false;
    if (held == block) {
      if (!g_host_blocks[slot].compare_exchange_strong(held, kRemoved, std::memory_order_relaxed)) {
        return false;
      }
      CountHostBlock(block, -1);
      return true;
    }
  }
  return false;
}

void ClearHostBlocks() {
  if (!g_host_blocks_used.exchange(false)) return;
  for (auto& slot : g_host_blocks) slot.store(0, std::memory_order_relaxed);
  for (auto& count : g_host_counts) count.store(0, std::memory_order_relaxed);
}

std::uint64_t WindowHash(const std::uint8_t* bytes) {
  std::uint64_t word = 0;
  std::memcpy(&word, bytes, kWindow);
  const std::uint64_t h = (word ^ 0x5bd1e9955bd1e995ULL) * 0x9e3779b97f4a7c15ULL;
  return h == 0 ? 1 : h;
}

std::size_t FilterBit(std::uint64_t h) { return static_cast<std::size_t>(h >> kFilterShift); }
std::size_t FirstSlot(std::uint64_t h) { return static_cast<std::size_t>(h >> 20) & (kSlots - 1); }

bool FilterHas(std::uint64_t h) {
  const std::size_t bit = FilterBit(h);
  return (g_filter[bit / 64].load(std::memory_order_relaxed) >> (bit % 64)) & 1;
}

// The secret one of whose entered windows is the block's at `at`, if the
// whole secret is in the block around it, or null.
const Secret* SecretAt(std::uint64_t h, const std::uint8_t* block, std::size_t size,
                       std::size_t at) {
  for (std::size_t slot = FirstSlot(h);; slot = (slot + 1) & (kSlots - 1)) {
    const std::uint64_t held = g_slot_hash[slot].load(std::memory_order_acquire);
    if (held == 0) return nullptr;
    if (held != h) continue;
    const Entry entry = g_slot_entry[slot];
    const Secret& secret = g_secrets[entry.secret];
    if (entry.offset > at || at - entry.offset + secret.size > size) continue;
    if (std::memcmp(block + at - entry.offset, secret.bytes, secret.size) == 0) return &secret;
  }
}

const Secret* SecretIn(const std::uint8_t* block, std::size_t size) {
  for (std::size_t at = 0; at + kWindow <= size; at += kStride) {
    const std::uint64_t h = WindowHash(block + at);
    if (!FilterHas(h)) continue;
    if (const Secret* found = SecretAt(h, block, size, at)) return found;
  }
  return nullptr;
}

bool HoldsPattern(const std::uint8_t* block, std::size_t size, const PatternCopy& pattern) {
  if (pattern.size == 0 || pattern.size > size) return false;
  for (std::size_t i = 0; i + pattern.size <= size; ++i) {
    if (block[i] == pattern.bytes[0] &&
        std::memcmp(block + i, pattern.bytes.data(), pattern.size) == 0) {
      return true;
    }
  }
  return false;
}

void printStack() {
  if (g_print_stacks.load(std::memory_order_relaxed) && __sanitizer_print_stack_trace != nullptr) {
    __sanitizer_print_stack_trace();
  }
}

// Whether JEXOBASE_FREED_SECRET_STACKS=1 asks for the stack of each finding.
bool StacksAsked() {
  const char* stacks = std::getenv("JEXOBASE_FREED_SECRET_STACKS");
  return stacks != nullptr && std::strcmp(stacks, "1") == 0;
}

void CountHitUnder(std::uint32_t stamp) {
  std::uint64_t held = g_pattern_hits.load(std::memory_order_relaxed);
  while ((held >> 32) == stamp &&
         !g_pattern_hits.compare_exchange_weak(held, held + 1, std::memory_order_relaxed)) {
  }
}

// Counts `block` when it holds one of the focused watch's patterns, read
// as a seqlock reader reads.
void CountPatternHit(const std::uint8_t* block, std::size_t size) {
  const std::uint32_t stamp = g_pattern_stamp.load(std::memory_order_acquire);
  if (stamp % 2 != 0) return;
  std::array<PatternCopy, kMaxPatterns> copies;
  const std::size_t count =
      std::min(g_pattern_count.load(std::memory_order_relaxed), copies.size());
  for (std::size_t i = 0; i < count; ++i) {
    copies[i].size = std::min(g_patterns[i].size.load(std::memory_order_relaxed), kPatternBytes);
    for (std::size_t w = 0; w < kPatternWords; ++w) {
      const std::uint64_t word = g_patterns[i].words[w].load(std::memory_order_relaxed);
      std::memcpy(copies[i].bytes.data() + w * sizeof word, &word, sizeof word);
    }
  }
  std::atomic_thread_fence(std::memory_order_acquire);
  if (g_pattern_stamp.load(std::memory_order_relaxed) != stamp) return;
  for (std::size_t i = 0; i < count; ++i) {
    if (HoldsPattern(block, size, copies[i])) {
      CountHitUnder(stamp);
      printStack();
      return;
    }
  }
}

void OnFree(const volatile void* p) {
  if (p == nullptr) return;
  const bool session = g_session.load(std::memory_order_acquire);
  const bool host_made = session && DropHostBlock(reinterpret_cast<std::uintptr_t>(p));
  if (host_made || t_host_side > 0) return;
  const bool focused = g_focused.load(std::memory_order_acquire);
  if (!session && !focused) return;
  const auto* block = const_cast<const std::uint8_t*>(static_cast<const volatile std::uint8_t*>(p));
  const std::size_t size = SanitizerAllocatedSize(p);
  if (focused) CountPatternHit(block, size);
  if (!session || size < kShortestWatchedSecret ||
      g_secret_count.load(std::memory_order_relaxed) == 0)
    return;
  const Secret* found = SecretIn(block, size);
  if (found == nullptr) return;
  const std::size_t n = g_finding_count.fetch_add(1, std::memory_order_relaxed);
  if (n < kMaxFindings) g_findings[n] = FreedSecret{found->kind, found->form, size};
  printStack();
}

void OnMalloc(const volatile void* p, size_t size) {
  if (t_host_side > 0 && size >= kShortestWatchedSecret &&
      g_session.load(std::memory_order_relaxed)) {
    KeepHostBlock(reinterpret_cast<std::uintptr_t>(p));
  }
}

void ClearSecrets() {
  const std::lock_guard<std::mutex> lock(g_registering);
  if (g_slots_used == 0) return;
  for (auto& slot : g_slot_hash) slot.store(0, std::memory_order_relaxed);
  for (auto& word : g_filter) word.store(0, std::memory_order_relaxed);
  g_secret_count.store(0, std::memory_order_release);
  g_arena_used = 0;
  g_slots_used = 0;
}

bool Registered(const std::uint8_t* data, std::size_t size) {
  const std::uint64_t h = WindowHash(data);
  for (std::size_t slot = FirstSlot(h);; slot = (slot + 1) & (kSlots - 1)) {
    const std::uint64_t held = g_slot_hash[slot].load(std::memory_order_relaxed);
    if (held == 0) return false;
    const Entry entry = g_slot_entry[slot];
    const Secret& secret = g_secrets[entry.secret];
    if (held == h && entry.offset == 0 && secret.size == size &&
        std::memcmp(secret.bytes, data, size) == 0) {
      return true;
    }
  }
}

// Enters the window of the secret `index` at `offset`; its hash is
// published last, so that the hook never sees a half-written slot.
void Enter(std::size_t index, std::size_t offset) {
  const std::uint64_t h = WindowHash(g_secrets[index].bytes + offset);
  std::size_t slot = FirstSlot(h);
  while (g_slot_hash[slot].load(std::memory_order_relaxed) != 0) slot = (slot + 1) & (kSlots - 1);
  g_slot_entry[slot] = Entry{static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(offset)};
  g_slot_hash[slot].store(h, std::memory_order_release);
  const std::size_t bit = FilterBit(h);
  g_filter[bit / 64].fetch_or(std::uint64_t{1} << (bit % 64), std::memory_order_release);
  ++g_slots_used;
}

}  // namespace

const char* SecretKindName(SecretKind kind) {
  switch (kind) {
    case SecretKind::kAccessToken:
      return "access token";
    case SecretKind::kKeyWrappingKey:
      return "key-wrapping key";
    case SecretKind::kDeviceKey:
      return "device private key";
    case SecretKind::kPerUserKeySeed:
      return "per-user-key seed";
    case SecretKind::kEscrowedKey:
      return "escrowed key";
    case SecretKind::kBackupKeyText:
      return "backup-key text";
    case SecretKind::kPieceKey:
      return "piece key";
    case SecretKind::kMeetingKey:
      return "meeting key";
    case SecretKind::kPhoneKey:
      return "phone call key";
    case SecretKind::kIdentityProviderToken:
      return "identity-provider token";
    case SecretKind::kStoredSecret:
      return "secret-store value";
  }
  return "secret";
}

const char* SecretFormName(SecretForm form) {
  switch (form) {
    case SecretForm::kRaw:
      return "raw";
    case SecretForm::kBase64Url:
      return "base64url";
    case SecretForm::kBase64:
      return "base64";
    case SecretForm::kFramedBase64Url:
      return "base64 of base64url";
  }
  return "encoded";
}

namespace {

// Enters one form of a secret; the caller holds g_registering.
void Register(SecretKind kind, SecretForm form, std::string_view bytes) {
  if (bytes.size() < kShortestWatchedSecret) return;
  const std::size_t size = std::min(bytes.size(), kMaxSecretBytes);
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (Registered(data, size)) return;
  const std::size_t index = g_secret_count.load(std::memory_order_relaxed);
  if (index == kMaxSecrets || g_arena_used + size > kArenaBytes ||
      (g_slots_used + kStride) * 4 > kSlots) {
    throw std::length_error("too many watched secrets");
  }
  std::uint8_t* kept = g_arena.data() + g_arena_used;
  std::memcpy(kept, data, size);
  g_arena_used += size;
  g_secrets[index] = Secret{kind, form, size, kept};
  for (std::size_t offset = 0; offset < kStride; ++offset) Enter(index, offset);
  g_secret_count.store(index + 1, std::memory_order_release);
}

}  // namespace

void WatchSecret(SecretKind kind, std::string_view bytes) {
  // A session starts with nothing registered, so what is registered
  // outside one would only fill the tables of a long test binary.
  if (bytes.size() < kShortestWatchedSecret || !g_session.load(std::memory_order_acquire)) return;
  g_kinds_registered.fetch_or(std::uint32_t{1} << static_cast<unsigned>(kind));
  // The encoded texts are the watch's own: made and freed on the host's
  // side.
  const HostSide host;
  const std::pair<SecretForm, std::vector<std::string>> encoded[] = {
      {SecretForm::kBase64Url, Base64UrlForms(bytes)},
      {SecretForm::kBase64, Base64Forms(bytes)},
      {SecretForm::kFramedBase64Url, FramedBase64UrlForms(bytes)},
  };
  const std::lock_guard<std::mutex> lock(g_registering);
  Register(kind, SecretForm::kRaw, bytes);
  for (const auto& [form, texts] : encoded) {
    for (const std::string& text : texts) Register(kind, form, text);
  }
}

bool KindRegistered(SecretKind kind) {
  return (g_kinds_registered.load() >> static_cast<unsigned>(kind)) & 1;
}

HostSide::HostSide() { ++t_host_side; }
HostSide::~HostSide() { --t_host_side; }

LibrarySide::LibrarySide() : saved_(t_host_side) { t_host_side = 0; }
LibrarySide::~LibrarySide() { t_host_side = saved_; }

void HostSideTeardown::Enter() {
  if (!entered_) ++t_host_side;
  entered_ = true;
}

HostSideTeardown::~HostSideTeardown() {
  if (entered_) --t_host_side;
}

bool FreedSecretSession::Available() { return freed_watch_detail::InstallHook(); }

FreedSecretSession::FreedSecretSession() {
  if (g_session.load()) throw std::logic_error("one FreedSecretSession at a time");
  ClearSecrets();
  g_finding_count.store(0);
  ClearHostBlocks();
  g_print_stacks.store(StacksAsked());
  g_session.store(freed_watch_detail::InstallHook(), std::memory_order_release);
}

FreedSecretSession::~FreedSecretSession() {
  g_session.store(false, std::memory_order_release);
  ClearSecrets();
}

std::vector<FreedSecret> FreedSecretSession::Findings() const {
  const std::size_t n = std::min(g_finding_count.load(), kMaxFindings);
  return std::vector<FreedSecret>(g_findings.begin(), g_findings.begin() + n);
}

namespace freed_watch_detail {

bool InstallHook() {
  static const bool installed = InstallSanitizerHeapHooks(&OnMalloc, &OnFree);
  return installed;
}

void SetPatterns(const std::vector<std::vector<std::uint8_t>>& patterns) {
  if (patterns.size() > kMaxPatterns) throw std::invalid_argument("too many patterns");
  if (g_focused.load()) throw std::logic_error("one FreedMemoryWatch at a time");
  for (auto const& pattern : patterns) {
    if (pattern.empty() || pattern.size() > kPatternBytes) {
      throw std::invalid_argument("pattern size");
    }
  }
  const std::uint32_t writing = g_pattern_stamp.load(std::memory_order_relaxed) + 1;
  g_pattern_stamp.store(writing, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    std::array<std::uint8_t, kPatternBytes> bytes{};
    std::memcpy(bytes.data(), patterns[i].data(), patterns[i].size());
    for (std::size_t w = 0; w < kPatternWords; ++w) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes.data() + w * sizeof word, sizeof word);
      g_patterns[i].words[w].store(word, std::memory_order_relaxed);
    }
    g_patterns[i].size.store(patterns[i].size(), std::memory_order_relaxed);
  }
  g_pattern_count.store(patterns.size(), std::memory_order_relaxed);
  g_pattern_hits.store(std::uint64_t{writing + 1} << 32, std::memory_order_relaxed);
  g_pattern_stamp.store(writing + 1, std::memory_order_release);
  if (StacksAsked()) g_print_stacks.store(true);
  g_focused.store(InstallHook(), std::memory_order_release);
}

void ClearPatterns() { g_focused.store(false, std::memory_order_release); }

int PatternHits() {
  const std::uint64_t hits = g_pattern_hits.load();
  if ((hits >> 32) != g_pattern_stamp.load()) return 0;
  return static_cast<int>(hits & 0xffffffffU);
}

}  // namespace freed_watch_detail

}  // namespace jexobase::testing_util
