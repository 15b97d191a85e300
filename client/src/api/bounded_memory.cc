#include "api/bounded_memory.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr size_t kLimit = JX_MEMORY_CAPACITY_LIMIT;
static_assert(kLimit == 104857600);

bool capacity_in_range(size_t destmax) { return destmax >= 1 && destmax <= kLimit; }

// A fill that the compiler may not drop even when the bytes are never read
// again: zeros go through OPENSSL_cleanse, other values through memset and a
// barrier that makes the memory observable.
void fill(void* dest, int value, size_t count) {
  if (static_cast<unsigned char>(value) == 0) {
    OPENSSL_cleanse(dest, count);
    return;
  }
  std::memset(dest, value, count);
  __asm__ __volatile__("" : : "r"(dest) : "memory");
}

bool overlaps(const void* a, const void* b, size_t count) {
  const auto a0 = reinterpret_cast<uintptr_t>(a);
  const auto b0 = reinterpret_cast<uintptr_t>(b);
  return a0 < b0 + count && b0 < a0 + count;
}

// The checks that memcpy_s and memmove_s share, in their order; returns
// JX_MEMORY_OK when the copy may go ahead.
int check_copy(void* dest, size_t destmax, const void* src, size_t count) {
  if (dest == nullptr || src == nullptr) {
    if (dest != nullptr && capacity_in_range(destmax)) fill(dest, 0, destmax);
    return JX_MEMORY_NULL_POINTER;
  }
  if (destmax == 0 || count == 0) {
    if (capacity_in_range(destmax)) fill(dest, 0, destmax);
    return JX_MEMORY_BAD_LENGTH;
  }
  if (destmax > kLimit) return JX_MEMORY_CAPACITY_TOO_LARGE;
  if (count > destmax) {
    fill(dest, 0, destmax);
    return JX_MEMORY_COUNT_EXCEEDS_CAPACITY;
  }
  return JX_MEMORY_OK;
}

int bounded_fill(void* dest, size_t destmax, int value, size_t count) {
  if (count == 0 || destmax == 0) return JX_MEMORY_OK;
  if (dest == nullptr) return JX_MEMORY_NULL_POINTER;
  if (destmax > kLimit) return JX_MEMORY_CAPACITY_TOO_LARGE;
  if (count > destmax) {
    fill(dest, value, destmax);
    return JX_MEMORY_COUNT_EXCEEDS_CAPACITY;
  }
  fill(dest, value, count);
  return JX_MEMORY_OK;
}

}  // namespace

extern "C" {

int memcpy_s(void* dest, size_t destmax, const void* src, size_t count) {
  if (const int rc = check_copy(dest, destmax, src, count); rc != JX_MEMORY_OK) return rc;
  if (overlaps(dest, src, count)) {
    fill(dest, 0, destmax);
    return JX_MEMORY_OVERLAP;
  }
  std::memcpy(dest, src, count);
  return JX_MEMORY_OK;
}

int memmove_s(void* dest, size_t destmax, const void* src, size_t count) {
  if (const int rc = check_copy(dest, destmax, src, count); rc != JX_MEMORY_OK) return rc;
  std::memmove(dest, src, count);
  return JX_MEMORY_OK;
}

int memset_s(void* dest, size_t destmax, int value, size_t count) {
  return bounded_fill(dest, destmax, value, count);
}

int jx_memset_s(void* dest, size_t destmax, int value, size_t count) {
  return bounded_fill(dest, destmax, value, count);
}

int memcmp_s(const void* a, size_t amax, const void* b, size_t count, int* diff) {
  if (a == nullptr || b == nullptr || diff == nullptr) return JX_MEMORY_NULL_POINTER;
  if (count == 0 || count > amax) return JX_MEMORY_BAD_LENGTH;
  if (amax > kLimit) return JX_MEMORY_CAPACITY_TOO_LARGE;
  const int r = std::memcmp(a, b, count);
  *diff = (r > 0) - (r < 0);
  return JX_MEMORY_OK;
}

}  // extern "C"
