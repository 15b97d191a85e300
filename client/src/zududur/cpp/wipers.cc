#include "zududur/cpp/wipers.h"

#include "zududur/cpp/key_types.h"

namespace jexobase::jexobox::util {

void WipeString(std::string* s) noexcept {
  s->resize(s->capacity());
  wipe_bytes(s->data(), s->size());
  s->clear();
}

void AssignSecret(std::string* s, const void* data, std::size_t size) {
  WipeString(s);
  s->assign(static_cast<const char*>(data), size);
}

BytesWiper::~BytesWiper() { wipe_bytes(bytes->data(), bytes->size()); }

}  // namespace jexobase::jexobox::util
