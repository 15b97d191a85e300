#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace jexobase::jexobox::util {

// Wipes a string that held key material before it is freed or reused: all of
// its buffer, since an earlier, longer value may have left bytes past its end.
// The string is left empty.
void WipeString(std::string* s) noexcept;

// Puts `size` secret bytes into a string, such as a message's bytes field,
// through its own buffer: whatever it held before is wiped first. A message
// setter that takes a pointer and a length copies through a temporary
// string, which goes back to the heap unwiped.
void AssignSecret(std::string* s, const void* data, std::size_t size);

// Wipe the buffer they watch when they go out of scope, on every path out.
struct StringWiper {
  std::string* s;
  ~StringWiper() { WipeString(s); }
};

struct BytesWiper {
  std::vector<uint8_t>* bytes;
  ~BytesWiper();
};

}  // namespace jexobase::jexobox::util
