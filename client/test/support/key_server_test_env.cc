/*
 * Signs one user in against a fake key server. The public constructors all lead to one private
 * constructor, which uses the caller's logger, context and server or makes its own where it gets
 * null. It registers the device key, routes the fake web service to the server and installs the
 * REST client in the global context; the destructor takes the client out again.
 */
#include "support/key_server_test_env.h"

#include <optional>
#include <utility>

#include "core/context.h"
#include "core/frame_object_check.h"
#include "core/host_gate.h"
#include "support/test_user_context.h"
#include "util/build_switches.h"

namespace jexobase::testing {

KeyServerDomains KeyServerTestEnv::TestDomains() {
  return KeyServerDomains{"keys.commercial.test", "keys.gov.test", "keys.dev.gov.test"};
}

KeyServerTestEnv::KeyServerTestEnv() : KeyServerTestEnv(kUID, nullptr) {}

KeyServerTestEnv::KeyServerTestEnv(const std::string& uid, FakeKeyServer& server)
    : KeyServerTestEnv(uid, &server) {}

// The null logger and context make this instance own both, and the new gate sets it apart from the
// object under test.
KeyServerTestEnv::KeyServerTestEnv(const std::string& uid, FakeKeyServer& server, AnotherInstance)
    : KeyServerTestEnv(uid, &server, nullptr, nullptr, DeviceKey::KeyGen(),
                       std::make_shared<HostGate>()) {}

// Takes the key from the caller instead of generating one, so a second environment can sign in as
// the same device.
KeyServerTestEnv::KeyServerTestEnv(TestUserContext& user, FakeKeyServer& server,
                                   const DeviceKey& device_key)
    : KeyServerTestEnv(user.gctx.GetUID(), &server, &user.logger, &user.gctx, device_key) {}

KeyServerTestEnv::KeyServerTestEnv(GlobalContext& gctx, RecordingLogger& log, FakeKeyServer& server)
    : KeyServerTestEnv(gctx.GetUID(), &server, &log, &gctx, DeviceKey::KeyGen()) {}

KeyServerTestEnv::KeyServerTestEnv(const std::string& uid, FakeKeyServer* shared_server)
    : KeyServerTestEnv(uid, shared_server, nullptr, nullptr, DeviceKey::KeyGen()) {}

// Each owning pointer is declared before the reference that may bind to it. host_ is given the
// member own_object_, because the parameter of that name has been moved from by then.
KeyServerTestEnv::KeyServerTestEnv(const std::string& uid, FakeKeyServer* shared_server,
                                   RecordingLogger* log, GlobalContext* gctx,
                                   const DeviceKey& device_key,
                                   std::shared_ptr<HostGate> own_object)
    : was_testing_(getIsTesting()),
      own_log_(log == nullptr ? std::make_unique<RecordingLogger>() : nullptr),
      log_(log == nullptr ? *own_log_ : *log),
      own_gctx_(gctx == nullptr ? std::make_unique<GlobalContext>() : nullptr),
      gctx_(gctx == nullptr ? *own_gctx_ : *gctx),
      device_key_(device_key),
      own_server_(shared_server == nullptr ? std::make_unique<FakeKeyServer>() : nullptr),
      server_(shared_server == nullptr ? *own_server_ : *shared_server),
      own_object_(std::move(own_object)),
      host_(nullptr, own_object_) {
  setIsTesting(true);
  gctx_.setUID(UserID(uid));
  gctx_.setHardwareID(kHardwareID);
  gctx_.SetLog(&log_);
  // Only the public half is given to the server; WorkerCtx puts the full key into the contexts.
  server_.RegisterDevice(uid, device_key_.PublicSigningKey());
  web().SetHTTPHandler(server_.AsHandler(&web()));
  client_ = std::make_shared<RESTRaradiverClient>(&gctx_, server_.Address(), kAccessToken,
                                                  host_.curly(), TestDomains());
  gctx_.setJBClient(client_);
}

KeyServerTestEnv::~KeyServerTestEnv() {
  // The client must not outlive the host whose request layer it uses.
  gctx_.setJBClient(nullptr);
  // The context, which may be the caller's and live on, has let go of the client above; this drops
  // the environment's own reference. A copy of shared_client() kept elsewhere would still hold it.
  client_.reset();
  setIsTesting(was_testing_);
}

std::shared_ptr<Context> KeyServerTestEnv::WorkerCtx(bool with_device_key) const {
  // Optional, so that the scope can be opened conditionally yet last until the function returns.
  // The context has to be made inside it to name this instance's gate.
  std::optional<FrameObjectScope> for_its_object;
  if (own_object_) for_its_object.emplace(*own_object_);
  std::shared_ptr<Context> ctx = Context::NewWorkerThreadContext(Context::NONE);
  if (with_device_key) ctx->SetDeviceKey(device_key_);
  return ctx;
}

}  // namespace jexobase::testing
