#include "support/hostile_hub_seat.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "client/meeting.pb.h"
#include "core/proto_bytes.h"
#include "core/proto_parse.h"
#include "core/protocol_constants.h"
#include "runtime/message_version.h"
#include "support/system_meeting_forgeries.h"
#include "util/meeting_value_key.h"

namespace jexobase::testing {
namespace {

template <typename T>
T const& pick(std::vector<T> const& from, std::mt19937& rng) {
  return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
}

}  // namespace

MeetingParticipant HostileHubSeat::Mallory() {
  return {MeetingUserID{0x66, 0x01}, 666, "hw-mallory", ParticipantProfile{"mallory", 0}};
}

HostileHubSeat::HostileHubSeat(MeetingHub& hub, MeetingParticipant me)
    : me(std::move(me)), hub_(hub), app_(hub, this->me) {
  hub_.SetWriteHook(this, [this](MeetingParticipant const& writer, std::string const& key) {
    beforeWrite(writer, key);
  });
}

HostileHubSeat::~HostileHubSeat() { hub_.SetWriteHook(this, nullptr); }

void HostileHubSeat::Listen() { app_.HandTo(*this); }

int HostileHubSeat::OnBulletinBoardPost(BulletinBoardItem const& item) {
  posts_.push_back(item);
  return 0;
}

void HostileHubSeat::OnMeetingValueChanged(std::string const& key,
                                           std::vector<std::uint8_t> const& value) {
  values_[key].push_back(value);
}

std::vector<std::vector<std::uint8_t>> HostileHubSeat::Seen(std::string const& key) {
  Listen();
  auto const found = values_.find(key);
  return found == values_.end() ? std::vector<std::vector<std::uint8_t>>{} : found->second;
}

std::vector<std::string> HostileHubSeat::SeenKeys(std::string const& prefix) {
  Listen();
  std::vector<std::string> keys;
  for (auto const& [key, values] : values_) {
    if (key.starts_with(prefix)) keys.push_back(key);
  }
  return keys;
}

void HostileHubSeat::Store(std::string const& key, std::vector<std::uint8_t> const& raw) {
  app_.SetMeetingValue(key, raw);
}

void HostileHubSeat::Delete(std::string const& key) { app_.DeleteMeetingValue(key); }

void HostileHubSeat::Spoil(std::string const& key, SpoiledValue const& how) {
  auto const stored = hub_.host.Value(key);
  if (!stored) return;
  std::vector<std::uint8_t> const spoiled = how.spoiled(*stored);
  if (spoiled.empty()) {
    Delete(key);
  } else {
    Store(key, spoiled);
  }
}

bool HostileHubSeat::ForgeHeartbeat() {
  auto const stored = hub_.host.Value(kMeetingValueHeartbeatKey);
  if (!stored) return false;
  std::vector<std::uint8_t> forged;
  try {
    forged = ForgeNextHeartbeat(*stored);
  } catch (std::exception const&) {
    // A spoiled value: no heartbeat to forge from.
    return false;
  }
  Store(kMeetingValueHeartbeatKey, forged);
  return true;
}

BulletinBoardItem const* HostileHubSeat::latestMappingOf(MeetingParticipant const& author) {
  Listen();
  auto const mapping = std::find_if(posts_.rbegin(), posts_.rend(), [&](auto const& post) {
    return post.author == author && post.category == kBulletinBoardCategoryParticipantKeyPack;
  });
  return mapping == posts_.rend() ? nullptr : &*mapping;
}

bool HostileHubSeat::PostMappingOfAs(MeetingParticipant const& author,
                                     MeetingParticipant const& as) {
  BulletinBoardItem const* const mapping = latestMappingOf(author);
  if (mapping == nullptr) return false;
  BulletinBoardItem forged = *mapping;
  forged.author = as;
  hub_.Broadcast(forged);
  return true;
}

bool HostileHubSeat::PostDistinctMappingsOfAs(MeetingParticipant const& author,
                                              MeetingParticipant const& as, int count) {
  BulletinBoardItem const* const mapping = latestMappingOf(author);
  if (mapping == nullptr) return false;
  auto const bytes = checkAndStripVersion(mapping->payload);
  auto parsed = protoParseFromString<client::ParticipantKeyPackMapping>(
      std::string(bytes.begin(), bytes.end()));
  BulletinBoardItem forged = *mapping;
  forged.author = as;
  for (int i = 0; i < count; ++i) {
    parsed.set_spare_bytes("flood-" + std::to_string(i));
    std::string const serialized = parsed.SerializeAsString();
    forged.payload = prependLatestVersion({serialized.begin(), serialized.end()});
    hub_.Broadcast(forged);
  }
  return true;
}

bool HostileHubSeat::ReplayMappingOf(MeetingParticipant const& author, bool with_key_pack) {
  BulletinBoardItem const* const mapping = latestMappingOf(author);
  if (mapping == nullptr) return false;
  if (with_key_pack) {
    auto const bytes = checkAndStripVersion(mapping->payload);
    std::string const key = pkpHashToMeetingValueKey(
        protoBytesToHash(protoParseFromString<client::ParticipantKeyPackMapping>(
                             std::string(bytes.begin(), bytes.end()))
                             .key_pack_hash()));
    if (auto const seen = values_.find(key); seen != values_.end()) Store(key, seen->second.back());
  }
  hub_.Broadcast(*mapping);
  return true;
}

std::vector<FakeMeetingApp::DirectPost> HostileHubSeat::seedBoxes() const {
  // Carried again, a box is in the host's record again: each once.
  std::vector<FakeMeetingApp::DirectPost> boxes;
  for (auto const& post : hub_.host.DirectPosts()) {
    if (post.item.category != kBulletinBoardCategoryMeetingSeed) continue;
    bool const known = std::any_of(boxes.begin(), boxes.end(), [&](auto const& box) {
      return box.target == post.target && box.item.payload == post.item.payload;
    });
    if (!known) boxes.push_back(post);
  }
  return boxes;
}

std::size_t HostileHubSeat::ReplaySeedBoxesTo(MeetingParticipant const& target, std::size_t count) {
  std::size_t carried = 0;
  for (auto const& box : seedBoxes()) {
    if (box.target != target) continue;
    if (carried == count) break;
    hub_.PostToUser(box.item, hub_.IndexOf(target));
    ++carried;
  }
  return carried;
}

void HostileHubSeat::PostOwnSeedBoxesTo(MeetingParticipant const& target, std::size_t count,
                                        std::size_t size) {
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<std::uint8_t> junk(size, static_cast<std::uint8_t>(i));
    hub_.PostToUser({me, kBulletinBoardCategoryMeetingSeed, MeetingHub::Versioned(1, junk)},
                    hub_.IndexOf(target));
  }
}

void HostileHubSeat::BeforeWrite(std::size_t writer, std::string const& key,
                                 std::function<void()> action) {
  triggers_.push_back({hub_[writer].me, key, std::move(action)});
}

void HostileHubSeat::beforeWrite(MeetingParticipant const& writer, std::string const& key) {
  auto const due = std::find_if(triggers_.begin(), triggers_.end(), [&](Trigger const& t) {
    return t.writer == writer && t.key == key;
  });
  if (due == triggers_.end()) return;
  std::function<void()> const action = std::move(due->action);
  triggers_.erase(due);
  action();
}

std::string HostileHubSeat::ActAtRandom(std::mt19937& rng) {
  Listen();
  switch (std::uniform_int_distribution<int>(0, 9)(rng)) {
    case 0:
      return ForgeHeartbeat() ? "forged hb" : "no hb to forge";
    case 1: {
      auto const seen = Seen(kMeetingValueHeartbeatKey);
      if (seen.empty()) return "no hb to replay";
      Store(kMeetingValueHeartbeatKey, pick(seen, rng));
      return "replayed hb";
    }
    case 2:
      Delete(kMeetingValueHeartbeatKey);
      return "deleted hb";
    case 3: {
      auto const keys = SeenKeys(kMeetingValueLinkKeyPrefix);
      if (keys.empty()) return "no link to replay";
      std::string const& key = pick(keys, rng);
      Store(key, pick(values_[key], rng));
      return "replayed " + key;
    }
    case 4: {
      std::vector<BulletinBoardItem> mappings;
      std::copy_if(posts_.begin(), posts_.end(), std::back_inserter(mappings), [](auto const& p) {
        return p.category == kBulletinBoardCategoryParticipantKeyPack;
      });
      if (mappings.empty()) return "no mapping to replay";
      hub_.Broadcast(pick(mappings, rng));
      return "replayed a mapping";
    }
    case 6:
      return rewriteLatestGeneration(rng);
    case 7:
      return rewriteChallenge(rng);
    case 8:
      return rewriteFeatureFlags(rng);
    case 9:
      return spoilValue(rng);
    default: {
      auto const boxes = seedBoxes();
      if (boxes.empty()) return "no seed box to replay";
      auto const& box = pick(boxes, rng);
      hub_.PostToUser(box.item, hub_.IndexOf(box.target));
      return "replayed a seed box to " + box.target.printf_short();
    }
  }
}

std::string HostileHubSeat::rewriteLatestGeneration(std::mt19937& rng) {
  // Of those seen, the values that read as a generation (a spoiled one
  // does not).
  std::vector<std::uint32_t> generations;
  for (auto const& seen : Seen(kMeetingValueLatestGenerationKey)) {
    try {
      auto const bytes = checkAndStripVersion(seen);
      generations.push_back(
          protoParseFromString<client::MeetingSeedMetadata>(std::string(bytes.begin(), bytes.end()))
              .generation());
    } catch (std::exception const&) {
      // Spoiled: left out.
    }
  }
  if (generations.empty()) return "no mkg to rewrite";
  std::uint32_t const generation = pick(generations, rng);
  // Back as it was, a step or a full key on, or the last full key.
  std::uint32_t const named =
      generation + pick(std::vector<std::uint32_t>{0, 1, 0x100, 0xFFFFFF00 - generation}, rng);
  Store(kMeetingValueLatestGenerationKey, ForgeLatestGeneration(named));
  return "mkg " + std::to_string(named);
}

std::string HostileHubSeat::rewriteChallenge(std::mt19937& rng) {
  auto const keys = SeenKeys(kMeetingValueMKChallenge);
  if (keys.empty()) return "no challenge to rewrite";
  std::string const& key = pick(keys, rng);
  // An older one of its own, or one nobody posted.
  bool const older = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
  Store(key, older ? pick(values_[key], rng)
                   : MeetingHub::Versioned(1, std::vector<std::uint8_t>(16, 0x5a)));
  return (older ? "replayed " : "overwrote ") + key;
}

std::string HostileHubSeat::rewriteFeatureFlags(std::mt19937& rng) {
  auto const seen = Seen(kMeetingValueFeatureFlags);
  if (!seen.empty() && std::uniform_int_distribution<int>(0, 1)(rng) == 1) {
    Store(kMeetingValueFeatureFlags, pick(seen, rng));
    return "replayed ff";
  }
  Store(kMeetingValueFeatureFlags, MeetingHub::Versioned(1, {0x0a, 0x05, 0x72}));
  return "garbled ff";
}

std::string HostileHubSeat::spoilValue(std::mt19937& rng) {
  std::vector<std::string> keys{kMeetingValueHeartbeatKey, kMeetingValueLatestGenerationKey,
                                kMeetingValueFeatureFlags};
  // The links' prefix is the challenges' too.
  for (std::string const& prefix : {kMeetingValueLinkKeyPrefix, kMeetingValuePKPKeyPrefix}) {
    for (std::string& key : SeenKeys(prefix)) keys.push_back(std::move(key));
  }
  std::string const& key = pick(keys, rng);
  if (!hub_.host.Value(key)) return "no " + key + " to spoil";
  static std::vector<SpoiledValue> const kSpoilings = SpoiledValues();
  SpoiledValue const& how = pick(kSpoilings, rng);
  Spoil(key, how);
  return "spoiled " + key + ": " + how.name;
}

}  // namespace jexobase::testing
