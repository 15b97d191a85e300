#include "transport/server_cert_names.h"

#include "raradiver/i_raradiver_client.h"

namespace jexobase {

ServerCertNames DefaultServerCertNames() {
  return ServerCertNames{
      JEXOBASE_DEV_KEYSERVER_HOST,
      JEXOBASE_DEV_KEYSERVER_CERT_NAME,
      {JEXOBASE_DEV_COMMERCIAL_CERT_NAME, JEXOBASE_DEV_GOVERNMENT_CERT_NAME},
      {JEXOBASE_PROD_COMMERCIAL_CERT_NAME, JEXOBASE_PROD_GOVERNMENT_CERT_NAME},
  };
}

std::vector<std::string> PossibleCertNames(const std::string& address, bool is_dev,
                                           const ServerCertNames& names) {
  if (!names.dev_keyserver_host.empty() &&
      address.find(names.dev_keyserver_host) != std::string::npos) {
    return {names.dev_keyserver_cert_name};
  }
  return is_dev ? names.dev_cert_names : names.prod_cert_names;
}

std::vector<std::string> get_possible_cert_names(const IRaradiverClient& client,
                                                 const ServerCertNames& names) {
  return PossibleCertNames(client.GetAddress(), client.IsDev(), names);
}

}  // namespace jexobase
