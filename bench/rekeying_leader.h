#pragma once

// A leader in steady state for the rekey benchmark: the one full participant
// of a meeting hub, past its first pass, and `n` participants known only by
// what their hosts wrote (their key packs, signed as the key server signs
// them, in the store, and their mapping items on the board), all keyed by a
// warm-up pass, so their packs are cached. Such participants cost a device
// key each instead of a user, a Manager and a Meeting. A pump thread plays the
// host's main thread, answering the leader's board reads, store writes and
// posts while passes run on the benchmark's thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/protocol_constants.h"
#include "meeting/meeting.h"
#include "meeting/meeting_adapter.h"
#include "support/meeting_hub.h"
#include "support/test_key_pack.h"
#include "zududur/cpp/device_key.h"

class RekeyingLeader {
 public:
  explicit RekeyingLeader(std::size_t n) {
    using jexobase::testing::KeyPackMappingItem;
    using jexobase::testing::KeyPackMeetingValue;
    // A host hands its lines on; kept whole, the passes' lines would grow
    // the recording logger by every pass and time its memory instead.
    hub_[0].user.logger.KeepLatest(kLinesKept);
    hub_.JoinAll();
    hub_.SetRatchetAll(true);
    hub_.SetLeaderAll(0);
    if (!hub_.PumpUntil([&] { return hub_[0].Adapter().GetMeetingKey(256).is_result(); })) {
      throw std::runtime_error("the leader's first pass did not end");
    }
    const std::int64_t now = hub_.clock.UTCnow();
    devices_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string name = "b" + std::to_string(i);
      const jexobase::MeetingParticipant participant(
          jexobase::MeetingUserID(
              {0x60, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}),
          10000 + i, "hw-" + name, jexobase::ParticipantProfile{name, 0});
      devices_.push_back(jexobase::DeviceKey::KeyGen());
      const auto key_pack = jexobase::testing::TestKeyPackBuilder(devices_.back(), hub_.server_key,
                                                                  jexobase::UserID("user-" + name),
                                                                  hub_.desc, participant)
                                .Lifespan(now - kHour, now + kHour)
                                .Build();
      const KeyPackMeetingValue stored(key_pack);
      hub_.host.SetMeetingValue(stored.key, stored.value);
      hub_.host.PostToBoard(KeyPackMappingItem(participant, key_pack));
    }
    pump_ = std::thread([this] {
      while (!stop_.load()) {
        hub_.Heartbeat();
        std::this_thread::yield();
      }
    });
    Rekey();
    if (!everyoneGotASeed(n)) throw std::runtime_error("the warm-up pass missed participants");
  }

  ~RekeyingLeader() {
    stop_.store(true);
    pump_.join();
  }

  RekeyingLeader(const RekeyingLeader&) = delete;
  RekeyingLeader& operator=(const RekeyingLeader&) = delete;

  // One full pass of the leader, on the calling thread as on the rekey
  // controller's.
  void Rekey() { hub_[0].meeting->Rekey(worker_); }

 private:
  // Waits for the pump to carry the posts of the warm-up pass.
  bool everyoneGotASeed(std::size_t n) const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
      std::size_t seeds = 0;
      for (const auto& post : hub_.host.DirectPosts()) {
        seeds += post.item.category == jexobase::kBulletinBoardCategoryMeetingSeed ? 1 : 0;
      }
      if (seeds >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  static constexpr std::size_t kLinesKept = 1000;
  static constexpr std::int64_t kHour = 3600LL * 1'000'000'000LL;

  jexobase::testing::MeetingHub hub_{1};
  std::vector<jexobase::DeviceKey> devices_;
  const std::shared_ptr<jexobase::Context> worker_ = hub_[0].env.WorkerCtx();
  std::atomic<bool> stop_{false};
  std::thread pump_;
};
