#include "api/i_secret_store.h"

#include "core/jexobase_throw_error.h"

namespace jexobase {

ISecretStore::~ISecretStore() = default;

void ISecretStore::Set(std::string const&, std::vector<std::uint8_t> const&) {
  jexobase_throw_error("Setnot implemented");
}

bool ISecretStore::Get(std::string const&, std::vector<std::uint8_t>*) {
  jexobase_throw_error("Getnot implemented");
}

void ISecretStore::Delete(std::string const&) { jexobase_throw_error("Deletenot implemented"); }

}  // namespace jexobase
