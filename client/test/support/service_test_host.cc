#include "support/service_test_host.h"

#include "service/create_jb_service.h"
#include "service/service.h"

// PLACEHOLDER: lifecycle owner fills this file in.

namespace jexobase::testing {

ServiceTestHost::ServiceTestHost()
    : was_testing_(false),
      service_(CreateJbServiceShared()),
      pump_([this] { service_->Heartbeat(); }) {}
ServiceTestHost::~ServiceTestHost() = default;
void ServiceTestHost::Init() {}
InitUserPersistentAuthOptions ServiceTestHost::Options() { return {}; }
void ServiceTestHost::SignIn(const UserID&, const InitUserPersistentAuthOptions&,
                             const std::string&) {}
bool ServiceTestHost::InitAndSignIn() { return false; }
bool ServiceTestHost::PumpUntilAnswers(std::size_t) { return false; }
bool ServiceTestHost::PumpUntil(const std::function<bool()>&, std::chrono::milliseconds) {
  return false;
}
void ServiceTestHost::RecordLines() {}
std::vector<std::string> ServiceTestHost::Lines(const std::string&, const std::string&) const {
  return {};
}
Service& ServiceTestHost::impl() { return static_cast<Service&>(*service_); }

}  // namespace jexobase::testing
