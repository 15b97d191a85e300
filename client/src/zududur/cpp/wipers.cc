#include "zududur/cpp/wipers.h"

#include "zududur/cpp/key_types.h"

namespace jexobase::jexobox::util {

void WipeString(std::string* s) noexcept {
  s->resize(s->capacity());
  wipe_bytes(s->data(), s->size());
  s->clear();
}

BytesWiper::~BytesWiper() { wipe_bytes(bytes->data(), bytes->size()); }

}  // namespace jexobase::jexobox::util
