#include "api/i_jexo_phone_app.h"

#include "core/jexobase_throw_error.h"

namespace jexobase {

IJexoPhoneApp::~IJexoPhoneApp() = default;

void IJexoPhoneApp::SendUserMessage(std::string const&, std::vector<std::uint8_t> const&) {
  jexobase_throw_error("IJexoPhoneApp::SendUserMessage not implemented");
}

void IJexoPhoneApp::OnCallKeyEstablished(std::string const&, std::string const&,
                                         std::string const&) {}

void IJexoPhoneApp::OnCallKeyError(std::string const&, ErrorDesc const&) {}

}  // namespace jexobase
