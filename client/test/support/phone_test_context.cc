/*
 * Wires one test user's fakes into its global context and makes the main-thread and worker
 * contexts that carry its device key.
 */
#include "support/phone_test_context.h"

namespace jexobase::testing {

PhoneTestContext::PhoneTestContext(const std::string& uid, const std::string& hwid) {
  // These members are declared before gctx, so they are destroyed after it.
  gctx.SetLog(&logger);
  gctx.setClock(&clock);
  gctx.setManager(&manager);
  gctx.setUID(UserID(uid));
  gctx.setHardwareID(hwid);
}

std::shared_ptr<Context> PhoneTestContext::MainCtx() const {
  auto ctx = Context::NewMainThreadContext(Context::JB_PHONE);
  ctx->SetDeviceKey(device_key);
  return ctx;
}

std::shared_ptr<Context> PhoneTestContext::WorkerCtx() const {
  auto ctx = Context::NewWorkerThreadContext(Context::JB_PHONE);
  ctx->SetDeviceKey(device_key);
  return ctx;
}

void PhoneTestContext::Heartbeat() { manager.ExecuteQueue(MainCtx(), false); }

}  // namespace jexobase::testing
