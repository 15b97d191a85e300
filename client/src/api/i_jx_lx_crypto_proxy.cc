#include "api/i_jx_lx_crypto_proxy.h"

#include "core/jexobase_throw_error.h"

namespace jexobase {

IJxLxCryptoProxy::~IJxLxCryptoProxy() = default;

bool IJxLxCryptoProxy::GetProxiesForUrl(std::string const&, std::vector<JxLxProxyServer>&) {
  jexobase_throw_error("GetProxiesForUrlnot implemented");
}

bool IJxLxCryptoProxy::GetProxyAuthInfo(JxLxProxyType, std::string const&, std::uint32_t,
                                        std::string&, std::string&) {
  jexobase_throw_error("GetProxyAuthInfonot implemented");
}

void IJxLxCryptoProxy::OnProxyAuthFailed(JxLxProxyServer const&) {
  jexobase_throw_error("OnProxyAuthFailednot implemented");
}

}  // namespace jexobase
