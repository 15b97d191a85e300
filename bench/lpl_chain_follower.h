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
// follower must.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/facade/jexo_app_adapter.h"
#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "api/participant_info_user.h"
#include "client/meeting.pb.h"
#include "core/context.h"
#include "core/hex.h"
#include "core/logger.h"
#include "core/proto_bytes.h"
#include "core/proto_serialize.h"
#include "meeting/lpl.h"
#include "meeting/pkps.h"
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
#include "zududur/cpp/woof/annex_digest.h"
#include "zududur/cpp/woof/woof_digest.h"

class LplChainFollower {
 public:
  LplChainFollower(std::size_t links, std::size_t members) {
    // The updates log thousands of lines; kept, they would grow without end.
    user_.gctx.SetLog(&logger_);
    user_.gctx.setJa(&ja_);
    const std::int64_t now = user_.clock.UTCnow();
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
      app_.SetMeetingValue(jexobase::lpl::Runner::linkKey(prev),
                           jexobase::prependLatestVersion(jexobase::zlibDeflate(
                               std::vector<std::uint8_t>(bytes.begin(), bytes.end()))));
    }
    tail_ = prev;
    pkps_ = std::make_unique<jexobase::ParticipantKeyPacks>(&user_.gctx, &app_, desc_, me_);
    reader_ = std::make_unique<Reader>(worker_, &user_.gctx, nullptr, &app_, nullptr, pkps_.get(),
                                       nullptr, nullptr, nullptr, nullptr, me_, desc_);
    if (Update() != members) throw std::runtime_error("the warm-up update missed members");
  }

  ~LplChainFollower() { reader_->Shutdown(worker_); }

  LplChainFollower(const LplChainFollower&) = delete;
  LplChainFollower& operator=(const LplChainFollower&) = delete;

  // One chain update from the tail onto an empty state, as a heartbeat with
  // a new tail brings it; the number of keyed participants.
  std::size_t Update() { return reader_->Update(main_, leader_, tail_); }

  // The links' states, oldest first.
  const std::vector<client::LPLState>& States() const { return states_; }

 private:
  class Reader : public jexobase::lpl::Runner {
   public:
    using jexobase::lpl::Runner::Runner;

    std::size_t Update(const std::shared_ptr<jexobase::Context>& ctx,
                       const jexobase::lpl::LeaderInfo& leader, const std::string& tail) {
      jexobase::lpl::State state;
      jexobase::lpl::State::UIDByParticipant uids;
      std::unique_lock<std::mutex> lock(mutex_);
      verifyAndApplyChainUpdateWithMutables(ctx, state, uids, leader, tail, lock);
      return state.keyed.size();
    }
  };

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
  std::string tail_;
  std::unique_ptr<jexobase::ParticipantKeyPacks> pkps_;
  std::unique_ptr<Reader> reader_;
};
