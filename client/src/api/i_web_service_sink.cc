#include "api/i_web_service_sink.h"

#include "core/jexobase_throw_error.h"

namespace jexobase {

IWebServiceSink::~IWebServiceSink() = default;

void IWebServiceSink::WebServiceResponse(std::string const&) {
  jexobase_throw_error("WebServiceResponsenot implemented");
}

}  // namespace jexobase
