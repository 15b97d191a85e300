/*
 * Asks the key server for a wrapping key and sorts the failures: one API code becomes an empty
 * result, and the rest reach the caller as the exception that was thrown. The order of the catch
 * clauses matters, since the last one takes whatever std::exception the earlier ones let by.
 */
#include "devicekeys/key_wrapping_key_fetch.h"

#include <exception>

#include "core/context_canceled_exception.h"
#include "core/http_response_exception.h"
#include "core/raradiver_error_code.h"
#include "transport/curl_error.h"

namespace jexobase {

std::optional<SecretKeySeedBase> FetchKeyWrappingKeyOrNone(const LabelingLogger& logger,
                                                           const std::shared_ptr<Context>& ctx,
                                                           const char* func,
                                                           const IRaradiverClient& client,
                                                           const std::string& identifier) {
  // func is the caller's name but __LINE__ expands here, so only the text tells the branches
  // apart.
  const auto log = [&](const std::string& message) {
    logger.Log(ctx, nullptr, func, __LINE__, message, LogLevel_Default);
  };
  try {
    return client.GetKeyWrappingKey(ctx, identifier);
  } catch (const CurlError& e) {
    log("network error fetching KWK, aborting" + e.get_error_msg());
    throw;
  } catch (const HTTPResponseException& e) {
    if (e.get_api_code() != RARADIVER_ERROR_CODE_KWK_NOT_FOUND) {
      log("HTTPResponse exception aborting" + e.get_error_msg());
      throw;
    }
    log("KWK is not found, will make new device key: " + e.get_error_msg());
    return std::nullopt;
  } catch (const ContextCanceledException&) {
    // Kept apart from the next clause, so a cancellation is not logged as an unusable answer.
    throw;
  } catch (const std::exception& e) {
    log(std::string("unusable KWK answer from the key server, keeping the stored device key: ") +
        e.what());
    throw;
  }
}

}  // namespace jexobase
