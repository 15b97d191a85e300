#include "support/test_user_context.h"

#include <memory>
#include <utility>

#include "devicekeys/device_key_provider.h"
#include "sigchain/sigchain_inbox.h"
#include "support/recording_inbox_storage.h"
#include "telemetry/telemetry.h"

namespace jexobase::testing {

TestUserContext::TestUserContext(const std::string& uid) : TestUserContext(uid, own_store_) {}

TestUserContext::TestUserContext(const std::string& uid, InMemorySecretStore& host_store)
    : store(host_store) {
  gctx.SetLog(&logger);
  gctx.setClock(&clock);
  gctx.setManager(&manager);
  gctx.setUID(UserID(uid));
}

TestUserContext::~TestUserContext() { DrainTelemetry(); }

RecordingInboxStorage* TestUserContext::InstallRecordingInbox() {
  auto storage = std::make_unique<RecordingInboxStorage>(&inbox_calls);
  RecordingInboxStorage* installed = storage.get();
  gctx.setSigchainInbox(std::make_unique<SigchainInbox>(&gctx, std::move(storage)));
  return installed;
}

void TestUserContext::OpenDatabaseFile(const std::string& dir, const DeviceKey& key) {
  const DeviceKeyProvider provider(key);
  gctx.setDB(&provider, dir);
}

void TestUserContext::OpenDatabaseInMemory() { gctx.setDB(nullptr, ":memory:"); }

void TestUserContext::InstallTelemetry() {
  gctx.setTelemetry(ctx, std::make_unique<Telemetry>(&gctx));
}

void TestUserContext::DrainTelemetry() {
  if (gctx.HasTelemetry()) gctx.GetTelemetry()->Stop(ctx);
}

}  // namespace jexobase::testing
