#include "core/rethrow_with_prefix.h"

#include <exception>
#include <stdexcept>

#include "core/http_response_exception.h"
#include "core/internal_error.h"

namespace jexobase {

void rethrowWithPrefix(const std::string& prefix) {
  try {
    throw;
  } catch (const HTTPResponseException& e) {
    throw HTTPResponseException(e.get_error_code(), e.get_http_status(), e.get_api_code(),
                                prefix + e.get_error_msg());
  } catch (const InternalError& e) {
    throw InternalError(e.get_error_code(), prefix + e.get_error_msg(), e.get_info());
  } catch (const std::exception& e) {
    throw std::runtime_error(prefix + e.what());
  }
}

}  // namespace jexobase
