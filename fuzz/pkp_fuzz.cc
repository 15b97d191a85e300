// Participant key packs as other participants write them into the meeting
// values: whatever the bytes, the cache's intake in either verification mode
// ends with a library or toolkit error or stores the pack; a pack that was
// refused is not kept, and one that was taken is answered from memory.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "client/identity_announcement.pb.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/internal_error.h"
#include "core/logger.h"
#include "meeting/host_read_failed.h"
#include "meeting/pkps.h"
#include "runtime/global_context.h"
#include "transport/server_keys.h"
#include "zududur/cpp/crypto_exception.h"

namespace {

using namespace jexobase;

class SilentLogger : public ILogger {
 public:
  void Log(const std::shared_ptr<Context>&, const std::string&, const LogLevel&) override {}
};

// True when the intake took the pack; any error other than the library's
// and the toolkit's escapes and ends the run.
bool takes(ParticipantKeyPacks& pkps, const std::shared_ptr<Context>& ctx,
           const client::ParticipantKeyPackP2& key_pack, PKPVerifyMode mode) {
  try {
    pkps.IncomingPKPData(ctx, key_pack, mode);
    return true;
  } catch (const InternalError&) {
    return false;
  } catch (const jexobox::CryptoException&) {
    return false;
  }
}

// There is no host: a pack that is not kept cannot be fetched either, and
// asking the host for it fails as the host's read.
bool kept(ParticipantKeyPacks& pkps, const std::shared_ptr<Context>& ctx,
          const client::ParticipantKeyPackP2& key_pack) {
  try {
    const PKP record = pkps.GetWithPKPHash(ctx, ParticipantKeyPacks::MakeHash(key_pack),
                                           PKPVerifyMode::kSkipSignatures);
    if (record.hash != ParticipantKeyPacks::MakeHash(key_pack)) __builtin_trap();
    return true;
  } catch (const InternalError&) {
    return false;
  } catch (const HostReadFailed&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  client::ParticipantKeyPackP2 key_pack;
  if (!key_pack.ParseFromArray(data, static_cast<int>(size))) return 0;

  static SilentLogger logger;
  static SystemClock clock;
  const MeetingDesc meeting{"meeting-id", "meeting-uuid", MeetingType::MASTER};
  const MeetingParticipant self(MeetingUserID{0xb1}, 2, "hw-b", {});
  const std::shared_ptr<Context> ctx = Context::NewMainThreadContext(Context::JB_MEETING);

  for (const PKPVerifyMode mode : {PKPVerifyMode::kFull, PKPVerifyMode::kSkipSignatures}) {
    GlobalContext gctx;
    gctx.SetLog(&logger);
    gctx.setClock(&clock);
    gctx.setServerKeys(std::make_unique<ServerKeys>(&gctx));
    ParticipantKeyPacks pkps(&gctx, nullptr, meeting, self);
    if (takes(pkps, ctx, key_pack, mode) != kept(pkps, ctx, key_pack)) __builtin_trap();
  }
  return 0;
}
