#include "api/i_app_ipc.h"

#include "core/jexobase_throw_error.h"

namespace jexobase {

IAppIPC::~IAppIPC() = default;

void IAppIPC::SendIPCMessage(std::string const&) {
  jexobase_throw_error("SendIPCMessagenot implemented");
}

bool IAppIPC::IPCSupported() { jexobase_throw_error("IPCSupportednot implemented"); }

}  // namespace jexobase
