#include "support/system_phone_user.h"

#include <utility>

namespace jexobase::testing {

SystemPhoneUser::SystemPhoneUser(FakeKeyServer& server, UserID uid, std::string hardware_id)
    : host_(server, uid, std::move(hardware_id)), loop_(uid, [this] { turn(); }) {}

SystemPhoneUser::~SystemPhoneUser() { Stop(); }

void SystemPhoneUser::Stop() {
  if (stopped_) return;
  stopped_ = true;
  loop_.Call([this] { host_.phone().Uninit(); });
  loop_.Stop();
}

void SystemPhoneUser::SignIn() {
  loop_.Call([this] {
    host_.Init();
    host_.SignIn();
  });
}

void SystemPhoneUser::Carry(PhoneCallRelay& relay) {
  loop_.Call([this, &relay] { relays_.push_back(&relay); });
}

void SystemPhoneUser::turn() {
  host_.Step();
  for (PhoneCallRelay* relay : relays_) relay->DeliverTo(host_);
}

}  // namespace jexobase::testing
