#include "api/i_jexo_phone.h"

#include "core/jexobase_throw_error.h"

namespace jexobase {

IJexoPhone::~IJexoPhone() = default;

void IJexoPhone::Init(IJexoPhoneApp*, ISecretStore*) {
  jexobase_throw_error("IJexoPhone::Init not implemented");
}

void IJexoPhone::StartCall(UserID const&, std::string const&, std::string const&, bool) {
  jexobase_throw_error("IJexoPhone::StartCall not implemented");
}

void IJexoPhone::EndCall(std::string const&) {
  jexobase_throw_error("IJexoPhone::EndCall not implemented");
}

ErrorOrResult<std::string> IJexoPhone::GetCallerSecurityCode(std::string const&) {
  jexobase_throw_error("IJexoPhone::GetCallerSecurityCode not implemented");
}

void IJexoPhone::OnRecvUserMessage(std::string const&, std::vector<std::uint8_t> const&) {}

}  // namespace jexobase
