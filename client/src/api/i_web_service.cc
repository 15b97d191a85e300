#include "api/i_web_service.h"

#include "core/jexobase_throw_error.h"

namespace jexobase {

IWebService::~IWebService() = default;

void IWebService::WebServiceRequest(std::string const&) {
  jexobase_throw_error("WebServiceRequestnot implemented");
}

}  // namespace jexobase
