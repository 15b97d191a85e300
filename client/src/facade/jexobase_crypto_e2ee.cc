#include "api/jexobase_crypto_e2ee.h"

#include "meeting/meeting_crypto_sa_e2ee.h"

namespace jexobase::aesgcm {

std::shared_ptr<IE2EEMeetingCrypto> CreateE2EEMeetingCrypto(const LogFunction& log_function) {
  StandaloneE2EEMeetingCrypto::LogCallback log;
  if (log_function != nullptr) log = log_function;
  return std::make_shared<StandaloneE2EEMeetingCrypto>(log);
}

}  // namespace jexobase::aesgcm
