#pragma once

// Bounded copies, fills and comparisons, exported under their plain names.
// Each takes the destination's capacity, refuses capacities above 100 MiB,
// and clears the destination when it refuses a copy. They never throw and
// return one of the codes below.

#include <stddef.h>

#include "core/export.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  JX_MEMORY_OK = 0,
  JX_MEMORY_NULL_POINTER = 400,
  // A length is zero, or (memcmp_s) the compared length exceeds the first
  // buffer.
  JX_MEMORY_BAD_LENGTH = 402,
  JX_MEMORY_CAPACITY_TOO_LARGE = 403,
  JX_MEMORY_OVERLAP = 404,  // memcpy_s only
  JX_MEMORY_COUNT_EXCEEDS_CAPACITY = 406,
};

// The largest capacity accepted: 104857600 bytes.
#define JX_MEMORY_CAPACITY_LIMIT ((size_t)100 * 1024 * 1024)

// Copies `count` bytes; the ranges must not overlap.
JEXOBASE_EXPORT int memcpy_s(void* dest, size_t destmax, const void* src, size_t count);
// Copies `count` bytes; the ranges may overlap.
JEXOBASE_EXPORT int memmove_s(void* dest, size_t destmax, const void* src, size_t count);
// Fills `count` bytes with `value`; a zero length writes nothing and succeeds.
// The fill is never optimised away, so it can clear secrets.
JEXOBASE_EXPORT int memset_s(void* dest, size_t destmax, int value, size_t count);
// The same as memset_s, under a name no C library claims.
JEXOBASE_EXPORT int jx_memset_s(void* dest, size_t destmax, int value, size_t count);
// Compares `count` bytes and sets *diff to -1, 0 or 1.
JEXOBASE_EXPORT int memcmp_s(const void* a, size_t amax, const void* b, size_t count, int* diff);

#ifdef __cplusplus
}  // extern "C"
#endif
