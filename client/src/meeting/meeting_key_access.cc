/*
 * Hands out meeting keys by generation, reading seed_bag_ when the ratchet flag is on and the
 * legacy seeds_ otherwise. It also derives pairwise keys, unpacks meeting-key messages, passes
 * ConfMgr encryption to e2ee_crypto_ with logging around it, and builds the leader's identity for
 * lpl_. The public key getters call checkJoined first, whereas getMeetingKey leaves that to its
 * callers.
 */
#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "client/meeting.pb.h"
#include "client/meeting_crypto.pb.h"
#include "core/context.h"
#include "core/exception_to_error_desc.h"
#include "core/internal_error.h"
#include "core/proto_bytes.h"
#include "core/proto_parse.h"
#include "core/take_down.h"
#include "core/trace_logger.h"
#include "meeting/keys_held.h"
#include "meeting/lpl.h"
#include "meeting/meeting.h"
#include "meeting/meeting_crypto_e2ee.h"
#include "meeting/pkps.h"
#include "meeting/ratchet.h"
#include "meeting/secret_key_seeds.h"
#include "zududur/cpp/device_key.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {

namespace {

// Copies the bytes, so the result stays valid after the temporary seed it was read from is gone.
MeetingKey meetingKeyOf(const jexobox::encryption::symmetric::SecretKey& secret) {
  return MeetingKey{std::vector<std::uint8_t>(secret.begin(), secret.end())};
}

// The parsed copy of a meeting key is wiped however the call ends.
struct CommandKeyWiper {
  client::MeetingCryptoMessage* message;
  ~CommandKeyWiper() {
    // The test matters because mutable_e2ee_mk() would otherwise create the submessage in a
    // message that has none.
    if (message->has_e2ee_mk())
      jexobox::util::WipeString(message->mutable_e2ee_mk()->mutable_key());
  }
};

}  // namespace

// Serves callers inside the class without a joined check. With the ratchet off and no store yet,
// it throws an InternalError instead of dereferencing a null seeds_.
MeetingKey Meeting::getMeetingKey(const std::shared_ptr<Context>& ctx, std::uint32_t generation) {
  TraceLogger const trace(ctx, "getMeetingKey", this, __func__, __LINE__);
  if (feature_flags_.ratchet) {
    return meetingKeyOf(seed_bag_.GetAndRemember(ctx, generation)->Seed());
  }
  // The legacy store is made by Join.
  if (!seeds_) throw InternalError(2, "not joined", static_cast<InternalErrorExtendedCode>(186));
  return meetingKeyOf(seeds_->Get(generation).Seed());
}

// Before Join has made the legacy store this does nothing, where getMeetingKey would throw.
void Meeting::mediaDecryptsFrom(std::uint32_t generation) {
  if (feature_flags_.ratchet) {
    seed_bag_.DecryptsFrom(generation);
  } else if (seeds_) {
    seeds_->DecryptsFrom(generation);
  }
}

MeetingKey Meeting::GetMeetingKey(const std::shared_ptr<Context>& ctx, std::uint32_t generation) {
  TraceLogger const trace(ctx, "GetMeetingKey", this, __func__, __LINE__);
  checkJoined();
  return getMeetingKey(ctx, generation);
}

// With the ratchet on, the answer is the generation the scheduler encrypts with, which need not be
// the newest one held. The legacy branch can use seeds_ unchecked because checkJoined has passed.
std::uint32_t Meeting::GetLatestMeetingKeyGeneration() {
  checkJoined();
  if (feature_flags_.ratchet) return e2ee_crypto_->GetEKS()->GetGenerationForEncrypt();
  return seeds_->GetLatestGeneration();
}

// The legacy store goes in as a plain pointer, since it is null until Join creates it.
std::vector<SecretKeySeed> Meeting::keysHeld() const { return KeysHeldIn(seed_bag_, seeds_.get()); }

// Looks up the key-pack hash lpl_ has for the participant, fetches the pack by that hash, and runs
// Diffie-Hellman between our ephemeral key and the pack's encryption key. The peer gets the same
// secret from its private key and our public one.
MeetingKey Meeting::GetPairwiseMeetingKey(const std::shared_ptr<Context>& ctx,
                                          const MeetingParticipant& participant) {
  checkJoined();
  const auto hash = lpl_->GetKeyedParticipantPKPHash(ctx, participant);
  const auto pkp = pkps_->GetWithPKPHash(ctx, hash, PKPVerifyMode::kFull);
  return meetingKeyOf(ephemeral_key_.DiffieHellmanExchange(pkp.encryption_key));
}

// Only unpacks the message: nothing is stored or scheduled. The three outputs are written together
// after both checks, so on an error they keep the values the caller gave them.
ErrorOrResult<std::nullptr_t> Meeting::ExtractMeetingKeyFromMCMMessage(
    const std::shared_ptr<Context>& ctx, MeetingKey& key, std::uint32_t& generation,
    std::uint64_t& delay_ms, const std::string& message) {
  client::MeetingCryptoMessage parsed;
  // Declared after the message so that it is destroyed before it, while the key can still be
  // wiped; this covers the early returns as well. The key handed to the caller is a separate copy
  // and is not wiped here.
  const CommandKeyWiper wipe_key{&parsed};
  try {
    protoParseInto(message, parsed);
  } catch (...) {
    const ErrorDesc error =
        ExceptionToErrorDesc("ExtractMeetingKeyFromMCMMessage", std::current_exception());
    Log(ctx, nullptr, __func__, __LINE__, "failed to parse message: " + error.get_error_msg(),
        LogLevel_Error);
    return error;
  }
  if (!parsed.has_e2ee_mk()) {
    Log(ctx, nullptr, __func__, __LINE__, "not a meeting key message", LogLevel_Error);
    return ErrorDesc(1, "not a meeting key message");
  }
  const auto& command = parsed.e2ee_mk();
  key = MeetingKey{protoBytesToBytes(command.key())};
  generation = command.generation();
  delay_ms = command.delay_ms();
  return nullptr;
}

// On success the result carries the generation used, the value DecryptForConfMgr takes as its
// argument. The log gets that number or the error text, not the payload.
ErrorOrResult<std::uint32_t> Meeting::EncryptForConfMgr(
    const std::shared_ptr<Context>& ctx, std::string& out, const std::string& payload,
    const std::string& sender_id, std::uint32_t session_selector,
    const std::optional<MeetingParticipant>& peer) {
  auto result = e2ee_crypto_->EncryptForConfMgr(out, payload, sender_id, session_selector, peer);
  if (result.is_result()) {
    Log(ctx, nullptr, __func__, __LINE__, "generation: " + std::to_string(result.get_result()),
        LogLevel_Debug);
  } else {
    Log(ctx, nullptr, __func__, __LINE__,
        "failed to encrypt: " + result.get_error().get_error_msg(), LogLevel_Error);
  }
  return result;
}

bool Meeting::DecryptForConfMgr(const std::shared_ptr<Context>& ctx, std::string& out,
                                const std::string& package, const std::string& sender_id,
                                std::uint32_t session_selector, const std::uint32_t& generation,
                                const std::optional<MeetingParticipant>& peer) {
  Log(ctx, nullptr, __func__, __LINE__, "generation: " + std::to_string(generation),
      LogLevel_Debug);
  const bool opened =
      e2ee_crypto_->DecryptForConfMgr(out, package, sender_id, session_selector, generation, peer);
  if (!opened) Log(ctx, nullptr, __func__, __LINE__, "failed to decrypt", LogLevel_Error);
  return opened;
}

// Returns the leader with the public keys that belong to it. Ordinary exceptions become a default
// LeaderInfo, so callers must expect an empty one.
lpl::LeaderInfo Meeting::getLeaderInfo(const std::shared_ptr<Context>& ctx) {
  TraceLogger const trace(ctx, "getLeaderInfo", this, __func__, __LINE__);
  try {
    for (;;) {
      const MeetingParticipant leader = getLeaderOrBust();
      const MeetingParticipant me = getMe();
      // Our own keys are at hand, so this case needs neither a fetch nor a second look at the
      // leader.
      if (leader == me) {
        return lpl::LeaderInfo(toParticipantInfoUser(ctx, leader), ephemeral_key_.PublicKey(),
                               ctx->GetDeviceKey().PublicSigningKey());
      }
      const auto& pkp = pkps_->GetForMeetingParticipant(ctx, leader);
      // The lead may pass on while the key pack is fetched. If A led before the fetch and B leads
      // now, A's pack is dropped and the loop starts again with B, so an outdated leader is not
      // returned with its keys.
      if (getLeaderOrBust() != leader) continue;
      return lpl::LeaderInfo(toParticipantInfoUser(ctx, leader), pkp.encryption_key,
                             pkp.device_signing_key.PublicKey());
    }
  } catch (const TakeDown&) {
    // The meeting's leave gave the read up: no sign that nobody leads.
    throw;
  } catch (const std::exception& e) {
    Log(ctx, nullptr, __func__, __LINE__, std::string("failed to get leader info: ") + e.what(),
        LogLevel_Error);
    return lpl::LeaderInfo();
  }
}

}  // namespace jexobase
