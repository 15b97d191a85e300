#include "api/jb_device_id.h"

#include "zududur/cpp/random_bytes.h"

namespace jexobase {

JBDeviceID GenerateJBDeviceID() {
  std::string bytes(16, '\0');
  jexobox::random::random_bytes(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
  return JBDeviceID(std::move(bytes));
}

}  // namespace jexobase
