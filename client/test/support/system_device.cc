#include "support/system_device.h"

#include <gtest/gtest.h>

#include <utility>

#include "api/init_user_persistent_auth_options.h"
#include "support/freed_secret_watch.h"

namespace jexobase::testing {

SystemDevice::SystemDevice(FakeKeyServer& server, UserID uid, std::string hardware_id,
                           std::string device_name)
    : SystemDevice(server, std::move(uid), std::move(hardware_id), std::move(device_name),
                   nullptr) {}

SystemDevice::SystemDevice(SystemDevice& device)
    : SystemDevice(device.server_, device.uid_, device.hardware_id_, device.device_name_,
                   &device.secrets_) {}

SystemDevice::SystemDevice(FakeKeyServer& server, UserID uid, std::string hardware_id,
                           std::string device_name, InMemorySecretStore* shared_secrets)
    : server_(server),
      uid_(std::move(uid)),
      hardware_id_(std::move(hardware_id)),
      device_name_(std::move(device_name)),
      secrets_(shared_secrets ? *shared_secrets : own_secrets_),
      service_loop_(hardware_id_ + (shared_secrets ? "/helper" : "") + "/service",
                    [this] {
                      if (service_host_) service_host_->Step();
                    }),
      facade_loop_(hardware_id_ + (shared_secrets ? "/helper" : "") + "/facade", [this] {
        if (facade_host_) facade_host_->Turn();
      }) {
  makeHosts();
}

SystemDevice::~SystemDevice() { dropHosts(); }

void SystemDevice::makeHosts() {
  service_loop_.Call(
      [this] { service_host_ = std::make_unique<ServiceTestHost>(server_, secrets_, dir_.str()); });
  facade_loop_.Call([this] {
    facade_host_ = std::make_unique<JexobaseTestHost>(server_, hardware_id_, secrets_);
    facade_host_->AnswerOnMainLoop();
  });
}

void SystemDevice::dropHosts() {
  // Each host takes its instance down (Uninit) before it goes.
  facade_loop_.Call([this] { facade_host_.reset(); });
  service_loop_.Call([this] { service_host_.reset(); });
}

void SystemDevice::Restart() {
  dropHosts();
  makeHosts();
  started_ = false;
}

bool SystemDevice::SignIn() {
  InitUserPersistentAuthOptions options;
  options.device_name = device_name_;
  const std::size_t service_answers = service_app().InitAnswers().size();
  const std::size_t facade_answers = facade_app().InitAnswers().size();
  const bool start = !started_;
  started_ = true;
  testing_util::WatchSecret(testing_util::SecretKind::kAccessToken, ServiceTestHost::kAccessToken);
  testing_util::WatchSecret(testing_util::SecretKind::kAccessToken, JexobaseTestHost::kAccessToken);
  service_loop_.Call([&] {
    if (start) service_host_->Init();
    service_host_->service().InitUserPersistentAuth(
        uid_, hardware_id_, ServiceTestHost::kAccessToken, server_.Address(), options);
  });
  const bool facade_ready = facade_loop_.Call([&] {
    if (start && !facade_host_->Init()) return false;
    facade_host_->jexobase().InitUserPersistentAuth(
        uid_, hardware_id_, JexobaseTestHost::kAccessToken, server_.Address(), {});
    return true;
  });
  EXPECT_TRUE(facade_ready) << hardware_id_ << ": the facade's Init failed";
  const bool answered = WaitUntil([&] {
    return service_app().InitAnswers().size() > service_answers &&
           facade_app().InitAnswers().size() > facade_answers;
  });
  EXPECT_TRUE(answered) << hardware_id_ << ": no sign-in answer";
  service_loop_.Call([this] { service_host_->WatchSignedInSecrets(uid_); });
  return facade_ready && answered && service_app().InitAnswers().back().success &&
         facade_app().InitAnswers().back().success;
}

RecordedCall SystemDevice::Answer(const std::string& callback,
                                  const std::function<void(IService&)>& start) {
  const std::size_t before = service_app().log().Count(callback);
  Service(start);
  const bool answered = WaitUntil([&] { return service_app().log().Count(callback) > before; });
  EXPECT_TRUE(answered) << hardware_id_ << ": no " << callback;
  if (!answered) return RecordedCall{callback, {}, ErrorDesc(-1, "no answer"), {}};
  // The copy handed to the test is the host's.
  const testing_util::HostSide host;
  return service_app().log().Calls(callback).at(before);
}

JBDeviceID SystemDevice::ServiceDeviceID() {
  return Service([](IService& service) { return service.GetJBDeviceID(); });
}

}  // namespace jexobase::testing
