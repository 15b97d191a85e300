/*
 * Builds runners that lead a participant list, runs their broadcasts on a worker thread while the
 * host's answers are pumped, and decodes what those broadcasts wrote. A runner's writes pass
 * through LinkRefusingSetter, which can throw before the wrapped setter sees the value, and then
 * on towards the fake app. The constructor registers the echo listener before it makes the runner,
 * and the destructor shuts the runner down before removing it. The reading helpers work from the
 * app's call log and stored value, so a refused write never shows up in them.
 */
#include "meeting/lpl_leader_env.h"

#include <chrono>
#include <string>
#include <utility>

#include "core/proto_bytes.h"
#include "core/proto_parse.h"
#include "core/protocol_constants.h"
#include "core/set_meeting_value_exception.h"
#include "meeting/pkps.h"
#include "runtime/message_version.h"
#include "util/compression.h"
#include "zududur/cpp/signing_key_verifying_only.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::testing {

namespace {

// The entry the leader keeps for a participant it admitted: the user id the
// test key packs carry, the key-pack hash and the device key.
ParticipantInfoUser keyedUserWithHash(const MeetingParticipant& participant,
                                      const DeviceKey& device, const PKP::Hash& hash) {
  return ParticipantInfoUser(UserID("user-of-" + participant.hardware_id), participant,
                             hashToProtoBytes(hash), device.PublicSigningKeyHex(), JBDeviceID(),
                             IdentityVisibility(), IdentityInfo());
}

}  // namespace

void LinkRefusingSetter::heartbeatAttempt() {
  // The hook is emptied before it is called, so a heartbeat write made from inside it does not run
  // it again. It runs ahead of the count and the refusal check, so it can still set
  // refuse_heartbeats for this very attempt.
  if (const std::function<void()> hook = std::exchange(before_heartbeat, nullptr)) hook();
  ++heartbeat_attempts;
  // Refused attempts have been counted by now, so heartbeat_attempts is writes tried, not writes
  // passed on.
  if (refuse_heartbeats) throw SetMeetingValueException();
}

void LinkRefusingSetter::SetMeetingValue(const std::shared_ptr<Context>& ctx,
                                         const MeetingDesc& desc, const MeetingParticipant& me,
                                         const std::string& key,
                                         const std::vector<std::uint8_t>& value) {
  if (key.starts_with(kMeetingValueLinkKeyPrefix)) {
    const int attempt = ++link_attempts;
    // The count includes this attempt and starts at 1: with refuse_from_link at 3, links 1 and 2
    // pass and link 3 and later ones throw. Zero switches that limit off.
    if (refuse || (refuse_from_link != 0 && attempt >= refuse_from_link)) {
      throw SetMeetingValueException();
    }
  }
  if (key == kMeetingValueHeartbeatKey) heartbeatAttempt();
  inner_.SetMeetingValue(ctx, desc, me, key, value);
}

void LinkRefusingSetter::SetMeetingValue(const std::shared_ptr<Context>& ctx,
                                         const MeetingDesc& desc, const MeetingParticipant& me,
                                         const std::string& key,
                                         const std::vector<std::uint8_t>& value,
                                         const std::vector<std::uint8_t>& old_value,
                                         std::int64_t timeout_seconds) {
  // This overload checks for heartbeats only; a link key sent through it is neither counted nor
  // refused.
  if (key == kMeetingValueHeartbeatKey) heartbeatAttempt();
  inner_.SetMeetingValue(ctx, desc, me, key, value, old_value, timeout_seconds);
}

// Batches are forwarded whole, whatever keys they hold, and leave both counters alone, as do the
// async writes below.
void LinkRefusingSetter::SetMeetingValues(const std::shared_ptr<Context>& ctx,
                                          const MeetingDesc& desc, const MeetingParticipant& me,
                                          const std::vector<OutboundMeetingValue>& values) {
  inner_.SetMeetingValues(ctx, desc, me, values);
}

void LinkRefusingSetter::SetMeetingValueAsync(const std::shared_ptr<Context>& ctx,
                                              const MeetingDesc& desc, const MeetingParticipant& me,
                                              const std::string& key,
                                              const std::vector<std::uint8_t>& value,
                                              const std::vector<std::uint8_t>& old_value) {
  inner_.SetMeetingValueAsync(ctx, desc, me, key, value, old_value);
}

void LinkRefusingSetter::SetMeetingValueAsync(const std::shared_ptr<Context>& ctx,
                                              const MeetingDesc& desc, const MeetingParticipant& me,
                                              const std::string& key,
                                              const std::vector<std::uint8_t>& value) {
  inner_.SetMeetingValueAsync(ctx, desc, me, key, value);
}

void LinkRefusingSetter::SetMeetingValuesAsync(const std::shared_ptr<Context>& ctx,
                                               const MeetingDesc& desc,
                                               const MeetingParticipant& me,
                                               const std::vector<OutboundMeetingValue>& values) {
  inner_.SetMeetingValuesAsync(ctx, desc, me, values);
}

void LinkRefusingSetter::OnMeetingValueChanged(const std::shared_ptr<Context>& ctx,
                                               const MeetingDesc& desc, const std::string& key,
                                               const std::vector<std::uint8_t>& value) {
  inner_.OnMeetingValueChanged(ctx, desc, key, value);
}

void LinkRefusingSetter::Shutdown() { inner_.Shutdown(); }

bool LinkRefusingSetter::IsShutdown() { return inner_.IsShutdown(); }

LplLeaderEnv::LplLeaderEnv(MeetingType type)
    : meeting{env.meeting.meeting_id, env.meeting.meeting_uuid, type} {
  env.app.AddListener(&echo);
  // The context must hold the same device key that LeaderOf publishes for B, because
  // SignatureVerifies checks against device_b.
  worker_ctx->SetDeviceKey(device_b);
  // The leader has to be complete before the runner is made, since stalledRunner copies it into
  // the runner's fields.
  leader = LeaderOf(env.b, device_b);
  runner = stalledRunner(leader, worker_ctx);
}

lpl::LeaderInfo LplLeaderEnv::LeaderOf(const MeetingParticipant& participant,
                                       const DeviceKey& device) {
  // Writing the pack first yields the hash, so the entry names a pack the meeting values already
  // hold.
  const PKP::Hash hash = env.WriteValue(env.PackOf(participant, device).Build());
  return lpl::LeaderInfo(keyedUserWithHash(participant, device, hash), device.PublicEncryptionKey(),
                         device.PublicSigningKey());
}

std::unique_ptr<OpenRunner> LplLeaderEnv::LeadingRunner(const lpl::LeaderInfo& li,
                                                        const std::shared_ptr<Context>& ctx) {
  std::unique_ptr<OpenRunner> made = stalledRunner(li, ctx);
  made->StopWorker(ctx);
  return made;
}

std::unique_ptr<OpenRunner> LplLeaderEnv::stalledRunner(const lpl::LeaderInfo& li,
                                                        const std::shared_ptr<Context>& ctx) {
  // Each runner gets the same links_setter and listener, so attempt counts and refusals span them
  // all. It is handed plain pointers to members here and must be destroyed before this
  // environment.
  auto made = std::make_unique<OpenRunner>(ctx, &env.user.gctx, nullptr, &env.app, media_crypto,
                                           env.pkps.get(), &links_setter, &listener, nullptr,
                                           &self_identity, li.leader.get_participant(), meeting);
  // Leadership is written straight into the fields under one hold of the lock, so a thread that
  // takes the lock sees all three values or none.
  made->Locked([&](auto&, auto&) {
    made->li_ = li;
    made->me_ = li.leader;
    made->is_leader_ = true;
  });
  return made;
}

LplLeaderEnv::~LplLeaderEnv() {
  // The echo is still registered during this shutdown, so a write in progress can get its answer.
  // The runner member is declared last and so is destroyed before the setters, the pump and env
  // that it uses.
  runner->Shutdown(worker_ctx);
  env.app.RemoveListener(&echo);
}

ParticipantInfoUser LplLeaderEnv::KeyedUser(const MeetingParticipant& participant) {
  // The private key is dropped on return, so nothing can be signed as this user later; use
  // LeaderOf with a kept key for that. A second call for the same participant gives different
  // keys.
  const DeviceKey device = DeviceKey::KeyGen();
  return keyedUserWithHash(participant, device,
                           env.WriteValue(env.PackOf(participant, device).Build()));
}

std::vector<ParticipantInfoUser> LplLeaderEnv::KeyedUsers(int n, int first) {
  std::vector<ParticipantInfoUser> users;
  for (int i = first; i < first + n; ++i) {
    const auto id = static_cast<std::uint8_t>(i);
    // The number is split over two id bytes so that ids stay distinct past 255: 300 gives high 1
    // and id 44, with "hw-300" as hardware id. They repeat from 65536 on.
    const auto high = static_cast<std::uint8_t>(i >> 8);
    users.push_back(KeyedUser(MeetingParticipant(
        MeetingUserID{0xd0, high, id}, static_cast<unsigned long>(100 + i),
        "hw-" + std::to_string(i), ParticipantProfile{"p" + std::to_string(i), 0})));
  }
  return users;
}

void LplLeaderEnv::AddPending(const std::vector<ParticipantInfoUser>& users) {
  runner->Locked([&](auto&, auto&) {
    // The next state is fetched and filled under one hold of the lock, so a broadcast cannot
    // publish only part of the batch.
    const std::shared_ptr<lpl::State> next = runner->getNext();
    for (const ParticipantInfoUser& user : users) {
      next->addKeyedParticipant(user, &runner->uid_by_participant_);
    }
  });
}

void LplLeaderEnv::Broadcast(lpl::BroadcastCoalesceMode mode) { BroadcastOn(worker_ctx, mode); }

void LplLeaderEnv::BroadcastOn(const std::shared_ptr<Context>& ctx,
                               lpl::BroadcastCoalesceMode mode) {
  pump.RunWhilePumping([&] { runner->Broadcast(ctx, mode); });
}

std::vector<LplLeaderEnv::StoredLink> LplLeaderEnv::WrittenLinks() const {
  std::vector<StoredLink> links;
  // This reads the call log rather than the stored values, so a link later overwritten is still
  // listed.
  for (const RecordedCall& call : env.app.log().Calls("SetMeetingValue")) {
    const std::string& key = call.ids.at(0);
    if (!key.starts_with(kMeetingValueLinkKeyPrefix)) continue;
    // The version prefix lies outside the compressed data and must come off before inflating.
    // Heartbeats carry the prefix too but are not compressed.
    const auto inflated = zlibInflate(checkAndStripVersion(call.As<std::vector<std::uint8_t>>()));
    links.push_back({key, protoParseFromString<client::LPLChainLink>(
                              std::string(inflated.begin(), inflated.end()))});
  }
  return links;
}

client::LPLHeartbeat LplLeaderEnv::StoredHeartbeat() const {
  const auto stored = env.app.Value(kMeetingValueHeartbeatKey);
  // With nothing stored the result is an empty message, whose missing signature makes
  // SignatureVerifies return false.
  if (!stored) return {};
  const auto bytes = checkAndStripVersion(*stored);
  return protoParseFromString<client::LPLHeartbeat>(std::string(bytes.begin(), bytes.end()));
}

client::LPLHeartbeat LplLeaderEnv::SignedByB(const client::LPLHeartbeatData& data) const {
  client::LPLHeartbeat heartbeat;
  *heartbeat.mutable_data() = data;
  heartbeat.set_leader_key_pack_hash(leader.leader.get_pkp_hash());
  // Signing comes last because the signature covers the data; changing the data afterwards makes
  // SignatureVerifies fail.
  runner->stampAndSign(worker_ctx, heartbeat, leader);
  return heartbeat;
}

bool LplLeaderEnv::SignatureVerifies(const client::LPLHeartbeat& heartbeat) {
  // The binding is rebuilt from B's leadership, not read from the heartbeat, so one signed under
  // another binding does not verify.
  client::LPLHeartbeatSigMaterial material;
  *material.mutable_binding() = runner->PopulateLPLBinding(leader);
  *material.mutable_data() = heartbeat.data();
  jexobox::signing::DetachedSig signature{};
  // The copy below fills a fixed-size array, so a longer signature would run past its end and a
  // shorter one would be padded with zeros.
  if (heartbeat.signature().size() != signature.size()) return false;
  std::copy(heartbeat.signature().begin(), heartbeat.signature().end(), signature.begin());
  try {
    SigningKeyVerifyingOnly(device_b.PublicSigningKey())
        .Verify(CtxStrLPLSigMaterial, WoofDigest(material), signature);
    return true;
  } catch (const std::exception&) {
    // Exceptions from building the key, the digest or the check itself all read as false; one from
    // PopulateLPLBinding is outside the try and reaches the caller.
    return false;
  }
}

void LplLeaderEnv::RunWithClock(const std::function<void()>& work) {
  // A stalled worker still waits on the clock, so it would count as a waiter below and keep time
  // moving when the work itself is not waiting.
  StopWorker();
  HeartbeatPump advancing([&] {
    // Queued answers are delivered before the clock moves, so an echo that has already arrived is
    // not beaten by a timeout. Unlike the pump member, this one does not run the manager's queued
    // tasks.
    env.ja.Pump(env.main_ctx);
    if (env.user.clock.waiters() > 0) env.user.clock.Advance(std::chrono::seconds(1));
  });
  advancing.RunWhilePumping(work);
}

void LplLeaderEnv::StopWorker() { runner->StopWorker(worker_ctx); }

}  // namespace jexobase::testing
