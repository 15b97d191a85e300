/*
 * Builds follower C's side of a meeting around one replaceable runner and its key-pack cache, and
 * gives tests the ways to feed and drive it. Links and heartbeats go through one storing path that
 * puts the version byte in front, into the host that the runner reads from. Chain operations go
 * through one helper that takes the runner lock and checks it is held again afterwards. They run
 * either on a worker while the host is pumped, or on the calling thread with reads answered in
 * place.
 */
#include "meeting/lpl_chain_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>

#include "api/participant_info_user_identity.h"
#include "core/hex.h"
#include "core/proto_serialize.h"
#include "core/protocol_constants.h"
#include "meeting/pkp_verify_mode.h"
#include "meeting/relock.h"
#include "runtime/message_version.h"
#include "support/logged_messages.h"
#include "util/compression.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::testing {

namespace {

std::vector<std::uint8_t> serialize(const google::protobuf::MessageLite& message) {
  const std::string bytes = protoSerializeToString(message);
  return {bytes.begin(), bytes.end()};
}

}  // namespace

LplChainEnv::LplChainEnv(MeetingType type) : type(type) {
  ctx->SetDeviceKey(device_c);
  NewReader();
}

LplChainEnv::~LplChainEnv() { EndReader(); }

void LplChainEnv::EndReader() {
  // Null on the constructor's first call and after an earlier EndReader, so ending twice does
  // nothing more.
  if (reader) reader->Shutdown(ctx);
  // The runner reads the cache until it has shut down.
  reader.reset();
  // Goes after the runner, which was given a bare pointer to this cache.
  pkps.reset();
}

void LplChainEnv::NewReader() {
  // Must come before the assignment below, which would otherwise destroy the old cache under a
  // runner still using it.
  EndReader();
  pkps =
      std::make_unique<ParticipantKeyPacks>(&le.env.user.gctx, &le.env.app, le.meeting, le.env.c);
  const MeetingDesc meeting{le.meeting.meeting_id, le.meeting.meeting_uuid, type};
  reader = std::make_unique<OpenRunner>(ctx, &le.env.user.gctx, nullptr, &le.env.app,
                                        media_crypto_c, pkps.get(), &le.setter, &listener, &finder,
                                        &self_identity, le.env.c, meeting);
}

std::vector<std::string> LplChainEnv::Publish(
    const std::vector<std::vector<ParticipantInfoUser>>& batches) {
  std::vector<std::string> hashes;
  for (const auto& batch : batches) {
    le.AddPending(batch);
    le.Broadcast();
    // Read after each broadcast and under B's runner lock, so hashes[i] is the tail that
    // batches[i] left.
    hashes.push_back(
        le.runner->Locked([this](auto&, auto&) { return le.runner->tail_link_hash_; }));
  }
  return hashes;
}

std::string LplChainEnv::StoreLink(const client::LPLChainLink& link) {
  // Only the state is hashed, so a link's outer prev can change while its hash stays the same.
  const std::string hash = hexEncodeUnchecked(WoofDigest(link.state()));
  StoreLinkAs(hash, link);
  return hash;
}

void LplChainEnv::StoreLinkAs(const std::string& hash, const client::LPLChainLink& link) {
  // The version byte is added after compression, so it stands in front of the zlib stream and not
  // inside it.
  StoreValue(lpl::Runner::linkKey(hash), zlibDeflate(serialize(link)));
}

void LplChainEnv::StoreValue(const std::string& key, const std::vector<std::uint8_t>& bytes) {
  le.env.app.SetMeetingValue(key, prependLatestVersion(bytes));
}

void LplChainEnv::PutValue(const std::string& key, const std::vector<std::uint8_t>& bytes) {
  le.env.app.PutValue(key, prependLatestVersion(bytes));
}

bool LplChainEnv::SenderHolds(const MeetingParticipant& participant) {
  // Called for the line it logs: the identity and the last argument are empty.
  reader->opic_sender_.SendUserIdentity(ctx, participant, ParticipantInfoUserIdentity(), "");
  const std::vector<std::string> lines =
      LoggedMessages(le.env.user.logger, "LPL-OPICSender", "SendUserIdentity");
  // Searched from the back, because the log also holds the outcomes of earlier calls.
  const auto outcome = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& line) {
    return line.starts_with("setting user identity to: ") ||
           line == "user not in state nor queued, not setting identity";
  });
  EXPECT_NE(outcome, lines.rend()) << "the sender logged no outcome";
  // EXPECT_NE does not stop the function, so the end is tested again before it is dereferenced.
  return outcome != lines.rend() && outcome->starts_with("setting");
}

void LplChainEnv::StoreHeartbeat(const client::LPLHeartbeat& heartbeat) {
  StoreValue(kMeetingValueHeartbeatKey, serialize(heartbeat));
}

int LplChainEnv::Reads(const std::string& key) const {
  int reads = 0;
  for (const RecordedCall& call : le.env.app.log().Calls("GetMeetingValue")) {
    if (!call.ids.empty() && call.ids[0] == key) ++reads;
  }
  return reads;
}

void LplChainEnv::withReaderLock(const std::function<void(std::unique_lock<std::mutex>&)>& op) {
  reader->WithLock([&](std::unique_lock<std::mutex>& lock) {
    try {
      op(lock);
    } catch (...) {
      // A non-fatal check, so op's own exception still reaches the caller.
      EXPECT_TRUE(lock.owns_lock()) << "left by an exception without the lock";
      throw;
    }
    EXPECT_TRUE(lock.owns_lock()) << "returned without the lock";
  });
}

void LplChainEnv::OnReader(const std::function<void(std::unique_lock<std::mutex>&)>& op) {
  le.pump.RunWhilePumping([&] { withReaderLock(op); });
}

void LplChainEnv::OnReaderHere(const std::function<void(std::unique_lock<std::mutex>&)>& op) {
  le.env.ja.SetReadsInPlace(true);
  // Held back until in-place reads are off and the pump has run, so a failing op does not leave
  // the adapter switched for later calls.
  std::exception_ptr failure;
  try {
    withReaderLock(op);
  } catch (...) {
    failure = std::current_exception();
  }
  le.env.ja.SetReadsInPlace(false);
  le.pump.Pump();
  if (failure) std::rethrow_exception(failure);
}

lpl::ChainLinks LplChainEnv::Walk(const std::string& tail) {
  lpl::ChainLinks links;
  OnReader([&](std::unique_lock<std::mutex>& lock) {
    reader->fetchAndVerifyChain(ctx, links, le.env.c, le.leader, tail, lock);
  });
  return links;
}

lpl::ChainLinks LplChainEnv::Apply(const std::string& tail, lpl::State& state,
                                   lpl::State::UIDByParticipant& uids) {
  lpl::ChainLinks links;
  OnReader([&](std::unique_lock<std::mutex>& lock) {
    std::vector<lpl::Runner::Departure> departures;
    std::vector<PKP> key_packs;
    // The walk ends at the runner's own applied tail, but playback goes onto the caller's state
    // and uids. When it throws, they keep what was played back before the failure.
    links = reader->verifyAndApplyChainUpdateWithMutables(
        ctx, state, uids, departures, key_packs, le.leader, tail, reader->tail_link_hash_, lock);
  });
  return links;
}

void LplChainEnv::Prepopulate(const lpl::ChainLinks& links) {
  OnReader([&](std::unique_lock<std::mutex>& lock) {
    // Read before the unlock, since the mode needs the lock.
    const PKPVerifyMode mode = reader->pkpVerifyModeLocked();
    lock.unlock();
    // Takes the lock again on leaving the scope, also by an exception, as withReaderLock expects.
    const Relock relock(lock);
    reader->prepopulatePKPHashes(ctx, links, mode);
  });
}

client::LPLHeartbeat LplChainEnv::LastHeartbeatForBootstrap() {
  client::LPLHeartbeat heartbeat;
  OnReader([&](std::unique_lock<std::mutex>& lock) {
    heartbeat = reader->getLastHeartbeatForBootstrap(ctx, lock).value();
  });
  return heartbeat;
}

}  // namespace jexobase::testing
