#pragma once

// A follower of the leader participant list for the chain benchmark: a
// chain of `links` links in the host's store, each holding the whole list of
// `members` participants (the first of them leads), written as a leader
// writes them (zlib streams of the serialised links under their link keys),
// and the follower's runner with every key pack cached by a warm-up update.
// The host is an in-memory store asked on the calling thread (a main-thread
// context reads it at once), so an update costs the walk, the checks and the
// playback, not a host's latency. The key packs are bound by a key-server
// key the follower trusts, so each update checks those bindings as any
// follower must. The leader's signed heartbeat names the tail; an update
// checks its signature first, as a follower does before it walks.

#include <google/protobuf/arena.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "api/participant_info_user.h"
#include "client/meeting.pb.h"
#include "core/context.h"
#include "core/hex.h"
#include "core/logger.h"
#include "core/proto_bytes.h"
#include "core/proto_serialize.h"
#include "core/protocol_constants.h"
#include "facade/jexo_app_adapter.h"
#include "meeting/lpl.h"
#include "meeting/pkps.h"
#include "raradiver/signature_bytes.h"
#include "runtime/message_version.h"
#include "support/fake_key_server.h"
#include "support/fake_meeting_app.h"
#include "support/key_server_test_env.h"
#include "support/test_key_pack.h"
#include "support/test_server_key.h"
#include "support/test_user_context.h"
#include "transport/server_keys.h"
#include "util/compression.h"
#include "zududur/cpp/device_key.h"
#include "zududur/cpp/signing_key_verifying_only.h"
#include "zududur/cpp/woof/annex_digest.h"
#include "zududur/cpp/woof/woof_digest.h"

class LplChainFollower {
 public:
  LplChainFollower(std::size_t links, std::size_t members) {
    // The updates log thousands of lines; kept, they would grow without end.
    user_.gctx.SetLog(&logger_);
    user_.gctx.setJa(&ja_);
    const std::int64_t now = user_.clock.UTCnow();
    std::optional<jexobase::DeviceKey> leader_device;
    user_.gctx.setServerKeys(std::make_unique<jexobase::ServerKeys>(
        &user_.gctx, jexobase::testing::TestServerKeysSettings()));
    jexobase::testing::StoreTestServerKeys(*user_.gctx.GetServerKeys(), key_server_env_.WorkerCtx(),
                                           {&server_key_}, now - kHour, now + kHour);
    client::LPLState whole;
    for (std::size_t i = 0; i < members; ++i) {
      const std::string name = "m" + std::to_string(i);
      const jexobase::MeetingParticipant participant(
          jexobase::MeetingUserID(
              {0x70, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}),
          20000 + i, "hw-" + name, jexobase::ParticipantProfile{name, 0});
      const jexobase::DeviceKey device = jexobase::DeviceKey::KeyGen();
      const auto key_pack =
          jexobase::testing::TestKeyPackBuilder(
              device, server_key_, jexobase::UserID("user-" + name), desc_, participant)
              .Lifespan(now - kHour, now + kHour)
              .Build();
      const jexobase::testing::KeyPackMeetingValue stored(key_pack);
      app_.SetMeetingValue(stored.key, stored.value);
      const auto hash = jexobase::ParticipantKeyPacks::MakeHash(key_pack);
      client::LPLMember* member = whole.add_keyed();
      member->set_key_pack_hash(jexobase::hashToProtoBytes(hash));
      member->mutable_profile()->set_user_name(name);
      if (i == 0) {
        leader_device = device;
        leader_ = jexobase::lpl::LeaderInfo(
            jexobase::ParticipantInfoUser(jexobase::UserID("user-" + name), participant,
                                          jexobase::hashToProtoBytes(hash),
                                          device.PublicSigningKeyHex(), jexobase::JBDeviceID(),
                                          jexobase::IdentityVisibility(), jexobase::IdentityInfo()),
            device.PublicEncryptionKey(), device.PublicSigningKey());
      }
    }
    whole.mutable_annex_1()->set_left_total(0);
    std::string prev;
    for (std::size_t i = 0; i < links; ++i) {
      client::LPLChainLink link;
      *link.mutable_state() = whole;
      link.mutable_state()->set_version(static_cast<std::uint32_t>(i + 1));
      if (!prev.empty()) link.mutable_state()->mutable_annex_1()->set_prev_link_hash(prev);
      jexobase::storeAnnex1Digest(*link.mutable_state());
      link.mutable_prev()->set_hash_text(prev);
      states_.push_back(link.state());
      prev = jexobase::hexEncodeUnchecked(jexobase::WoofDigest(link.state()));
      const std::string bytes = jexobase::protoSerializeToString(link);
      std::vector<std::uint8_t> deflated =
          jexobase::zlibDeflate(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
      app_.SetMeetingValue(jexobase::lpl::Runner::linkKey(prev),
                           jexobase::prependLatestVersion(deflated));
      deflated_.insert(deflated_.begin(), std::move(deflated));
    }
    pkps_ = std::make_unique<jexobase::ParticipantKeyPacks>(&user_.gctx, &app_, desc_, me_);
    reader_ = std::make_unique<Reader>(worker_, &user_.gctx, nullptr, &app_, nullptr, pkps_.get(),
                                       nullptr, nullptr, nullptr, nullptr, me_, desc_);
    client::LPLHeartbeatData* data = heartbeat_.mutable_data();
    data->mutable_tail()->set_hash_text(prev);
    data->set_counter(1);
    data->set_version(static_cast<std::uint32_t>(links));
    data->mutable_annex_1()->set_first_heartbeat(true);
    jexobase::storeAnnex1Digest(*data);
    heartbeat_.set_signature(jexobase::containerToProtoBytes(
        leader_device->Sign(jexobase::CtxStrLPLSigMaterial, jexobase::WoofDigest(SigMaterial()))));
    if (Update() != members) throw std::runtime_error("the warm-up update missed members");
    if (Floor() != links) throw std::runtime_error("the floor missed links");
  }

  ~LplChainFollower() { reader_->Shutdown(worker_); }

  LplChainFollower(const LplChainFollower&) = delete;
  LplChainFollower& operator=(const LplChainFollower&) = delete;

  // One chain update from the tail onto an empty state, as a heartbeat with
  // a new tail brings it; the number of keyed participants.
  std::size_t Update() {
    const std::size_t keyed = reader_->Update(main_, leader_, heartbeat_);
    // The fake host records every read; kept, the record would grow without
    // end and slow each read it grows at.
    app_.log().Clear();
    return keyed;
  }

  // What any follower must do for the same update, alone: the heartbeat's
  // signature checked once, and each link inflated, parsed into an arena
  // that keeps it for the playback, and hashed against the hash that led to
  // it. The number of links checked.
  std::size_t Floor() const {
    jexobase::SigningKeyVerifyingOnly(*leader_.signing_key)
        .Verify(jexobase::CtxStrLPLSigMaterial, jexobase::WoofDigest(SigMaterial()),
                jexobase::DetachedSigFromBytes(heartbeat_.signature()));
    google::protobuf::Arena arena;
    std::string expected = heartbeat_.data().tail().hash_text();
    for (const std::vector<std::uint8_t>& value : deflated_) {
      const std::vector<std::uint8_t> bytes = jexobase::zlibInflate(value);
      auto* link = google::protobuf::Arena::CreateMessage<client::LPLChainLink>(&arena);
      if (!link->ParseFromArray(bytes.data(), static_cast<int>(bytes.size())) ||
          jexobase::hexEncodeUnchecked(jexobase::WoofDigest(link->state())) != expected) {
        throw std::runtime_error("a link failed its check");
      }
      expected = link->prev().hash_text();
    }
    return deflated_.size();
  }

  // The links' states, oldest first.
  const std::vector<client::LPLState>& States() const { return states_; }

 private:
  class Reader : public jexobase::lpl::Runner {
   public:
    using jexobase::lpl::Runner::Runner;

    std::size_t Update(const std::shared_ptr<jexobase::Context>& ctx,
                       const jexobase::lpl::LeaderInfo& leader,
                       const client::LPLHeartbeat& heartbeat) {
      verifyHeartbeatSig(leader, heartbeat);
      jexobase::lpl::State state;
      jexobase::lpl::State::UIDByParticipant uids;
      std::vector<Departure> departures;
      std::vector<jexobase::PKP> key_packs;
      std::unique_lock<std::mutex> lock(mutex_);
      verifyAndApplyChainUpdateWithMutables(ctx, state, uids, departures, key_packs, leader,
                                            heartbeat.data().tail().hash_text(), tail_link_hash_,
                                            lock);
      return state.keyed.size();
    }
  };

  // What the leader signs: its binding and the heartbeat's data.
  client::LPLHeartbeatSigMaterial SigMaterial() const {
    client::LPLHeartbeatSigMaterial material;
    *material.mutable_binding() = reader_->PopulateLPLBinding(leader_);
    *material.mutable_data() = heartbeat_.data();
    return material;
  }

  static constexpr std::int64_t kHour = 3600LL * 1'000'000'000LL;

  jexobase::NoopLogger logger_;
  jexobase::testing::TestUserContext user_{"user-follower"};
  jexobase::testing::FakeKeyServer key_server_;
  jexobase::testing::KeyServerTestEnv key_server_env_{user_, key_server_,
                                                      jexobase::DeviceKey::KeyGen()};
  jexobase::testing::FakeMeetingApp app_;
  jexobase::JexoAppAdapter ja_{nullptr, nullptr, &user_.manager};
  jexobase::testing::TestServerKey server_key_{0x11};
  const jexobase::MeetingDesc desc_{"meeting-bench", "uuid-bench", jexobase::MeetingType::MASTER};
  const jexobase::MeetingParticipant me_{jexobase::MeetingUserID{0x7f, 0x01}, 1, "hw-follower",
                                         jexobase::ParticipantProfile{"follower", 0}};
  const std::shared_ptr<jexobase::Context> main_ =
      jexobase::Context::NewMainThreadContext(jexobase::Context::JB_MEETING);
  const std::shared_ptr<jexobase::Context> worker_ =
      jexobase::Context::NewWorkerThreadContext(jexobase::Context::JB_MEETING);
  jexobase::lpl::LeaderInfo leader_;
  std::vector<client::LPLState> states_;
  // The links' values as the leader deflated them, newest first.
  std::vector<std::vector<std::uint8_t>> deflated_;
  client::LPLHeartbeat heartbeat_;
  std::unique_ptr<jexobase::ParticipantKeyPacks> pkps_;
  std::unique_ptr<Reader> reader_;
};
