#include "service/service.h"

// PLACEHOLDER: sign-in owner fills this file in.

namespace jexobase {

struct Service::UserInitWork {};

void Service::InitUserPersistentAuth(const UserID&, const std::string&, const std::string&,
                                     const std::string&, const InitUserPersistentAuthOptions&) {}
bool Service::InitUserPersistentAuthComplete(const UserID&) { return false; }
void Service::initUserOnWorker(const std::shared_ptr<Context>&, const UserInitWork&) {}
void Service::UpdateAccessToken(const std::string&) {}

}  // namespace jexobase
