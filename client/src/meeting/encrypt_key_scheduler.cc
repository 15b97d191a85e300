#include "meeting/encrypt_key_scheduler.h"

#include <stdexcept>

std::unique_ptr<jexobase::EncryptKeyScheduler> jexobase::encryptKeySchedulerFactory(IClock*) {
  throw std::logic_error("PLACEHOLDER");
}
