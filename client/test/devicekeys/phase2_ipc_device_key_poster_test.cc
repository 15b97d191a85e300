// The poster that borrows its device key from the service over the host's
// pipe: instance A runs it, instance B answers from a second context of the
// same user through that context's own poster.

#include "devicekeys/phase2_ipc_device_key_poster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "client/rpc_requests.pb.h"
#include "core/client_exception.h"
#include "core/context.h"
#include "devicekeys/device_key_and_id.h"
#include "devicekeys/device_key_provider.h"
#include "devicekeys/escrow_chain_state.h"
#include "devicekeys/escrow_device_key_poster.h"
#include "runtime/global_context.h"
#include "runtime/secret_store_tasks.h"
#include "sigchain/user.h"
#include "support/clock_waiting_work.h"
#include "support/device_key_service_handler.h"
#include "support/forged_puk.h"
#include "support/internal_error_matchers.h"
#include "support/ipc_pipe.h"
#include "support/test_user_context.h"
#include "zududur/cpp/crypto_exception.h"

namespace jexobase {
namespace {

using testing::DeviceKeyServiceHandler;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::IpcPipe;
using ::testing::StrEq;
using testing::TestUserContext;
using testing_util::ThrowsInternalError;

using PosterOp =
    std::function<void(IDeviceKeyPoster&, const std::shared_ptr<Context>&, DeviceKeyProvider&)>;

const PosterOp kEnsure = [](IDeviceKeyPoster& poster, const std::shared_ptr<Context>& ctx,
                            DeviceKeyProvider& provider) {
  poster.EnsureDeviceKey(ctx, provider, {});
};
const PosterOp kRotate = [](IDeviceKeyPoster& poster, const std::shared_ptr<Context>& ctx,
                            DeviceKeyProvider& provider) { poster.RotateDeviceKey(ctx, provider); };
const PosterOp kClearCache = [](IDeviceKeyPoster& poster, const std::shared_ptr<Context>& ctx,
                                DeviceKeyProvider& provider) { poster.ClearCache(ctx, provider); };
const PosterOp kClearLocal = [](IDeviceKeyPoster& poster, const std::shared_ptr<Context>& ctx,
                                DeviceKeyProvider& provider) {
  poster.ClearDeviceKeyLocal(ctx, provider);
};

// B's poster: ensure installs a fixed key and id, rotate a second key; with
// `failure` set every operation throws it instead.
class ScriptedPoster : public IDeviceKeyPoster {
 public:
  explicit ScriptedPoster(GlobalContext& gctx) : gctx_(gctx) {}

  void EnsureDeviceKey(const std::shared_ptr<Context>&, DeviceKeyProvider& provider,
                       const InitUserPersistentAuthOptions&) override {
    failIfTold();
    SetDeviceKeyAndID(gctx_, provider, ensured, device_id);
  }
  void RotateDeviceKey(const std::shared_ptr<Context>&, DeviceKeyProvider& provider) override {
    failIfTold();
    provider.SetDeviceKey(std::make_unique<DeviceKey>(rotated));
  }
  void ClearCache(const std::shared_ptr<Context>&, DeviceKeyProvider& provider) override {
    failIfTold();
    ClearDeviceKeyAndID(gctx_, provider);
  }
  std::shared_ptr<AwaitedDeletions> ClearDeviceKeyLocal(const std::shared_ptr<Context>& ctx,
                                                        DeviceKeyProvider& provider) override {
    ClearCache(ctx, provider);
    return std::make_shared<AwaitedDeletions>();
  }

  const DeviceKey ensured = testing::ForgeBoxDeviceKey(0x21);
  const DeviceKey rotated = testing::ForgeBoxDeviceKey(0x22);
  const JBDeviceID device_id = GenerateJBDeviceID();
  std::exception_ptr failure;

 private:
  void failIfTold() const {
    if (failure) std::rethrow_exception(failure);
  }

  GlobalContext& gctx_;
};

class Phase2IPCDeviceKeyPosterTest : public ::testing::Test {
 protected:
  Phase2IPCDeviceKeyPosterTest() {
    auto scripted = std::make_unique<ScriptedPoster>(service.gctx);
    service_poster = scripted.get();
    service.gctx.setDeviceKeyPoster(std::move(scripted));
  }

  // Runs `op` on A's worker context while the hosts carry frames, until it
  // returns or throws; rethrows its failure.
  void onWorker(const PosterOp& op) {
    std::future<void> done =
        std::async(std::launch::async, [&] { op(poster, caller.ctx, provider); });
    ASSERT_TRUE(pipe.PumpUntil(
        [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    done.get();
  }

  void holdKey(const DeviceKey& key, const std::string& device_id) {
    SetDeviceKeyAndID(caller.gctx, provider, key, JBDeviceID(device_id));
  }

  void expectHeld(const DeviceKey& key, const std::string& device_id) const {
    ASSERT_TRUE(provider.HasDeviceKey());
    EXPECT_EQ(testing::SerializedDeviceKey(provider.GetDeviceKey()),
              testing::SerializedDeviceKey(key));
    EXPECT_EQ(caller.gctx.GetJBDeviceIDAllowEmpty(), device_id);
  }

  void expectEmpty() const {
    EXPECT_FALSE(provider.HasDeviceKey());
    EXPECT_EQ(caller.gctx.GetJBDeviceIDAllowEmpty(), "");
  }

  // B: the service's context of u1 and the handler of its device-key calls.
  TestUserContext service{"u1"};
  DeviceKeyProvider service_provider{nullptr};
  ScriptedPoster* service_poster = nullptr;
  DeviceKeyServiceHandler handler{service.gctx, service_provider};
  IpcPipe pipe;
  // A: the calling instance's context of u1.
  TestUserContext caller{"u1"};
  DeviceKeyProvider provider{nullptr};
  Phase2IPCDeviceKeyPoster poster{&caller.gctx, &pipe.a()};
  const DeviceKey earlier_key = testing::ForgeBoxDeviceKey(0x11);
};

TEST_F(Phase2IPCDeviceKeyPosterTest, EnsureInstallsThePeersKeyAndIdAndRotateOnlyTheKey) {
  handler.ServeOn(pipe, IpcPipe::kB);
  onWorker(kEnsure);
  expectHeld(service_poster->ensured, service_poster->device_id);

  onWorker(kRotate);
  expectHeld(service_poster->rotated, service_poster->device_id);
  EXPECT_THAT(handler.requests.Ops(), ElementsAre("EnsureDeviceKey", "RotateDeviceKey"));
  for (const auto& request : handler.requests.All()) EXPECT_THAT(request.ids, ElementsAre("u1"));
}

TEST_F(Phase2IPCDeviceKeyPosterTest, AnAnswerWithoutDeviceIdEmptiesTheId) {
  pipe.Serve<RpcType::EnsureDeviceKey, client::EnsureDeviceKeyRPCRequest,
             client::EnsureDeviceKeyRPCResponse>(IpcPipe::kB, [&](const auto&, const auto&) {
    client::EnsureDeviceKeyRPCResponse response;
    response.set_device_key(testing::SerializedDeviceKey(service_poster->ensured));
    return response;
  });
  holdKey(earlier_key, "earlier-device-1");
  onWorker(kEnsure);
  expectHeld(service_poster->ensured, "");
}

TEST_F(Phase2IPCDeviceKeyPosterTest, AnAnswerWithoutAReadableKeyChangesNothing) {
  pipe.Serve<RpcType::EnsureDeviceKey, client::EnsureDeviceKeyRPCRequest,
             client::EnsureDeviceKeyRPCResponse>(IpcPipe::kB, [&](const auto&, const auto&) {
    client::EnsureDeviceKeyRPCResponse response;
    response.set_device_id(service_poster->device_id);
    return response;
  });
  holdKey(earlier_key, "earlier-device-1");
  EXPECT_THROW(onWorker(kEnsure), jexobox::CryptoException);
  expectHeld(earlier_key, "earlier-device-1");
}

// The peer's error comes back as the client rebuilds it: its class, code
// and message, with the extended code of every rebuilt error.
TEST_F(Phase2IPCDeviceKeyPosterTest, PeerErrorsAreRebuiltAndChangeNothing) {
  handler.ServeOn(pipe, IpcPipe::kB);
  service_poster->failure = std::make_exception_ptr(ClientException(
      7, "EnsureDeviceKey: refused by the service", static_cast<InternalErrorExtendedCode>(42)));
  holdKey(earlier_key, "earlier-device-1");
  for (const PosterOp& op : {kEnsure, kRotate}) {
    EXPECT_THAT([&] { onWorker(op); },
                ThrowsInternalError<ClientException>(
                    7, 117, StrEq("EnsureDeviceKey: refused by the service")));
    expectHeld(earlier_key, "earlier-device-1");
  }
  EXPECT_THAT(handler.requests.Ops(), ElementsAre("EnsureDeviceKey", "RotateDeviceKey"));
}

TEST_F(Phase2IPCDeviceKeyPosterTest, OnTheMainThreadTheWaitIsRefusedAfterTheRequestWasSent) {
  handler.ServeOn(pipe, IpcPipe::kB);
  const std::shared_ptr<Context> main_ctx = Context::NewMainThreadContext(Context::JB_SERVICE);
  holdKey(earlier_key, "earlier-device-1");
  size_t served = 0;
  for (const PosterOp& op : {kEnsure, kRotate}) {
    EXPECT_THAT(
        [&] { op(poster, main_ctx, provider); },
        ThrowsInternalError<InternalError>(
            1, 133, StrEq("Cannot block waiting for AsyncValue resolution on the main thread")));
    ++served;
    ASSERT_TRUE(pipe.PumpUntil([&] { return pipe.CarriedTo(IpcPipe::kA).size() == served; }));
    expectHeld(earlier_key, "earlier-device-1");
  }
  EXPECT_THAT(handler.requests.Ops(), ElementsAre("EnsureDeviceKey", "RotateDeviceKey"));
}

// The host carries nothing and runs no heartbeat: each wait for the peer
// still ends after the call's ten seconds, with a time-out, changes nothing
// held and leaves no call pending.
TEST_F(Phase2IPCDeviceKeyPosterTest, AMutePeerEndsTheWaitAtItsBoundWithoutAHeartbeat) {
  pipe.Silence(IpcPipe::kB);
  holdKey(earlier_key, "earlier-device-1");
  for (const PosterOp& op : {kEnsure, kRotate}) {
    EXPECT_THAT(
        [&] {
          testing::ExpectWorkPausesOn(
              pipe.clock(), {std::chrono::seconds(10)}, [] { return std::size_t{0}; },
              [&] { op(poster, caller.ctx, provider); });
        },
        ThrowsInternalError<InternalError>(1, 117, "timeout waiting for a response from IPC"));
    expectHeld(earlier_key, "earlier-device-1");
    EXPECT_FALSE(pipe.a().Client().HasPendingCalls());
  }
}

// The clears empty the key and the id before any answer, on any thread, and
// whatever the peer answers reaches nobody.
TEST_F(Phase2IPCDeviceKeyPosterTest, ClearsEmptyAtOnceAndNeverThrowThePeersError) {
  handler.ServeOn(pipe, IpcPipe::kB);
  service_poster->failure = std::make_exception_ptr(
      ClientException(1, "ClearCache: refused by the service", EXT_CODE_NONE));
  const std::shared_ptr<Context> main_ctx = Context::NewMainThreadContext(Context::JB_SERVICE);
  size_t answered = 0;
  for (const PosterOp& op : {kClearCache, kClearLocal}) {
    holdKey(earlier_key, "earlier-device-1");
    op(poster, main_ctx, provider);
    expectEmpty();
    ++answered;
    ASSERT_TRUE(pipe.PumpUntil([&] { return pipe.CarriedTo(IpcPipe::kA).size() == answered; }));
  }
  EXPECT_THAT(handler.requests.Ops(), ElementsAre("ClearDeviceKeyCache", "ClearDeviceKeyLocal"));
}

TEST_F(Phase2IPCDeviceKeyPosterTest, ClearsDoNotWaitForAMutePeer) {
  pipe.Silence(IpcPipe::kB);
  for (const PosterOp& op : {kClearCache, kClearLocal}) {
    holdKey(earlier_key, "earlier-device-1");
    op(poster, caller.ctx, provider);
    expectEmpty();
  }
  EXPECT_EQ(pipe.CarriedTo(IpcPipe::kB).size(), 0u);
  pipe.Heartbeat();
  EXPECT_EQ(pipe.CarriedTo(IpcPipe::kB).size(), 2u);
  pipe.AdvanceAndHeartbeat(std::chrono::seconds(11));
  expectEmpty();
}

// In oneshot mode the service's context runs the escrow poster: the caller
// gets the escrow device's key and id, and its refusal to rotate.
TEST_F(Phase2IPCDeviceKeyPosterTest, OverTheEscrowPosterTheCallerBorrowsTheEscrowDevice) {
  const std::string escrow_id = testing::kEscrowDeviceID;
  const DeviceKey escrow_key = testing::ForgeBoxDeviceKey(0x31);
  const client::UserChainState state =
      testing::EscrowChainState(testing::SerializedDeviceKey(escrow_key));
  service.gctx.setDeviceKeyPoster(EscrowDeviceKeyPoster::Make(
      &service.gctx,
      std::make_shared<User>(&service.gctx, std::make_unique<user_sigchain::State>(state))));
  handler.ServeOn(pipe, IpcPipe::kB);

  onWorker(kEnsure);
  expectHeld(escrow_key, escrow_id);
  EXPECT_THAT([&] { onWorker(kRotate); },
              ThrowsInternalError<ClientException>(
                  1, 117, HasSubstr("RotateDeviceKey not implemented for EscrowDeviceKeyPoster")));
  expectHeld(escrow_key, escrow_id);
}

}  // namespace
}  // namespace jexobase
