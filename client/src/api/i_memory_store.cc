#include "api/i_memory_store.h"

#include "core/jexobase_throw_error.h"

namespace jexobase {

IMemoryStore::~IMemoryStore() = default;

void IMemoryStore::SetMemoryKV(std::string const&, std::vector<std::uint8_t> const&) {
  jexobase_throw_error("SetMemoryKV not implemented");
}

bool IMemoryStore::GetMemoryKV(std::string const&, std::vector<std::uint8_t>*) {
  jexobase_throw_error("GetMemoryKV not implemented");
}

void IMemoryStore::DeleteMemoryKV(std::string const&) {
  jexobase_throw_error("DeleteMemoryKV not implemented");
}

}  // namespace jexobase
