#include "api/i_jb_common_handler.h"

#include "core/jexobase_throw_error.h"

namespace jexobase {

IJbCommonHandler::~IJbCommonHandler() = default;

void IJbCommonHandler::Uninit() { jexobase_throw_error("Uninitnot implemented"); }

void IJbCommonHandler::InitUserPersistentAuth(UserID const&, std::string const&, std::string const&,
                                              std::string const&,
                                              InitUserPersistentAuthOptions const&) {
  jexobase_throw_error("InitUserPersistentAuthnot implemented");
}

bool IJbCommonHandler::InitUserPersistentAuthComplete(UserID const&) {
  jexobase_throw_error("InitUserPersistentAuthCompletenot implemented");
}

void IJbCommonHandler::IncomingIPCMessage(std::string const&) {
  jexobase_throw_error("IncomingIPCMessagenot implemented");
}

void IJbCommonHandler::Heartbeat() { jexobase_throw_error("Heartbeatnot implemented"); }

}  // namespace jexobase
