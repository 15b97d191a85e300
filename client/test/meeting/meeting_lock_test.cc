// The Meeting's locks and rejections over the meeting hub: the lock calls'
// thread and join rules, the leader's lock refusing a newcomer, the meeting
// rejection of a participant whose key pack fails, and the intake of the
// leader's refusals: only from the leader, only with its signature.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "api/participant_roles.h"
#include "client/meeting.pb.h"
#include "core/context.h"
#include "core/internal_error.h"
#include "core/proto_serialize.h"
#include "core/protocol_constants.h"
#include "meeting/meeting.h"
#include "meeting/meeting_adapter.h"
#include "meeting/pkps.h"
#include "meeting/rejection_signature.h"
#include "support/internal_error_matchers.h"
#include "support/logged_messages.h"
#include "support/meeting_hub.h"
#include "support/test_key_pack.h"
#include "support/test_server_key.h"
#include "util/meeting_value_key.h"

namespace jexobase::testing {
namespace {

using ::testing::HasSubstr;
using testing_util::ThrowsInternalError;

const std::string kLockedText = "Meeting is locked by host, unable to join.";
const std::string kRejectedText = "Unable to join, rejected by host.";

// One of the two refusals a leader sends.
struct RefusalKind {
  std::string category;
  std::string label;
  std::string host_text;
};

const RefusalKind kLockRejection{kBulletinBoardCategoryMeetingLockRejection,
                                 CtxStrMeetingLockRejectionMaterial, kLockedText};
const RefusalKind kMeetingRejection{kBulletinBoardCategoryMeetingRejection,
                                    CtxStrMeetingRejectionMaterial, kRejectedText};

// Both refusals share one wire shape, so one message carries either.
std::vector<std::uint8_t> RefusalPayload(const DeviceKey& key, const std::string& label,
                                         std::size_t signature_size = 64) {
  auto refusal =
      SignRejection<client::MeetingRejectionSigMaterial, client::MeetingRejectionRequest>(key,
                                                                                          label);
  std::string signature = refusal.signature();
  signature.resize(signature_size, '\0');
  refusal.set_signature(signature);
  const std::string bytes = protoSerializeToString(refusal);
  return MeetingHub::Versioned(1, {bytes.begin(), bytes.end()});
}

std::vector<std::string> HostErrorTexts(HubParticipant& p) {
  std::vector<std::string> texts;
  for (const auto& error : p.HostErrors()) {
    if (error.get_error_code() == 1) texts.push_back(error.get_error_msg());
  }
  return texts;
}

// The intake's reports of the items of `category` it could not process.
std::vector<std::string> IgnoredItems(HubParticipant& p, const std::string& category) {
  std::vector<std::string> ignored;
  for (auto& line : LoggedMessages(p.user.logger, "Meeting", "handleBulletinBoardPost")) {
    if (line.rfind("Ignoring ", 0) == 0 &&
        line.find(" for " + category + " because ") != std::string::npos) {
      ignored.push_back(std::move(line));
    }
  }
  return ignored;
}

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// Three joined participants; p0 leads.
class MeetingLockTest : public ::testing::Test {
 protected:
  MeetingLockTest() {
    hub.JoinAll();
    hub.SetLeaderAll(0);
    // The leader's key pack is there to check refusals against.
    EXPECT_TRUE(hub.PumpUntil([&] {
      const auto posts = hub.host.Board();
      return std::any_of(posts.begin(), posts.end(), [&](const BulletinBoardItem& item) {
        return item.category == kBulletinBoardCategoryParticipantKeyPack &&
               item.author == hub[0].me;
      });
    }));
  }

  // Delivers a refusal of `kind` from `author`, signed by `key`, to `to`, and
  // waits until the recipient's meeting has processed it: the host told, or
  // the intake's report of the failure logged.
  void Deliver(const RefusalKind& kind, std::size_t author, std::size_t to,
               const std::vector<std::uint8_t>& payload) {
    const auto errors_before = HostErrorTexts(hub[to]).size();
    const auto ignored_before = IgnoredItems(hub[to], kind.category).size();
    hub.PostToUser(BulletinBoardItem(hub[author].me, kind.category, payload), to);
    ASSERT_TRUE(hub.PumpUntil([&] {
      return HostErrorTexts(hub[to]).size() > errors_before ||
             IgnoredItems(hub[to], kind.category).size() > ignored_before;
    }));
  }

  MeetingHub hub{3};
};

TEST_F(MeetingLockTest, LeadersRefusalTellsTheHostItCannotJoin) {
  for (const auto& kind : {kLockRejection, kMeetingRejection}) {
    SCOPED_TRACE(kind.category);
    Deliver(kind, 0, 1, RefusalPayload(hub[0].device_key, kind.label));
    const auto texts = HostErrorTexts(hub[1]);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), kind.host_text);
  }
  // The refused participant keeps its meeting: it is the host that acts.
  EXPECT_NO_THROW(hub[1].meeting->GetKeyedParticipants());
}

TEST_F(MeetingLockTest, RefusalNotFromTheLeaderIsRefused) {
  struct Case {
    const char* name;
    std::size_t author;
    std::size_t to;
  };
  const Case cases[] = {
      {"from a follower", 2, 1},
      {"received by the leader", 1, 0},
  };
  for (const auto& kind : {kLockRejection, kMeetingRejection}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(kind.category + ", " + c.name);
      Deliver(kind, c.author, c.to, RefusalPayload(hub[c.author].device_key, kind.label));
      EXPECT_TRUE(
          Contains(IgnoredItems(hub[c.to], kind.category), "rejection message not from leader"));
      EXPECT_TRUE(HostErrorTexts(hub[c.to]).empty());
    }
  }
}

TEST_F(MeetingLockTest, RefusalThatDoesNotVerifyTellsTheHostNothing) {
  struct Case {
    const char* name;
    const RefusalKind& kind;
    std::vector<std::uint8_t> payload;
  };
  std::vector<Case> cases = {
      {"another device's key", kLockRejection,
       RefusalPayload(hub[2].device_key, CtxStrMeetingLockRejectionMaterial)},
      {"a lock rejection sent as a meeting rejection", kMeetingRejection,
       RefusalPayload(hub[0].device_key, CtxStrMeetingLockRejectionMaterial)},
  };
  // Cut to 63 bytes, the signature is zero-filled again; that changes it
  // only when its last byte is not zero (an Ed25519 signature's last byte
  // is zero about once in sixteen).
  const auto whole = RefusalPayload(hub[0].device_key, CtxStrMeetingRejectionMaterial);
  client::MeetingRejectionRequest parsed;
  ASSERT_TRUE(parsed.ParseFromArray(whole.data() + 1, static_cast<int>(whole.size() - 1)));
  if (parsed.signature().back() != '\0') {
    cases.push_back({"63-byte signature", kMeetingRejection,
                     RefusalPayload(hub[0].device_key, CtxStrMeetingRejectionMaterial, 63)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ignored_before = IgnoredItems(hub[1], c.kind.category).size();
    Deliver(c.kind, 0, 1, c.payload);
    EXPECT_GT(IgnoredItems(hub[1], c.kind.category).size(), ignored_before);
    EXPECT_TRUE(HostErrorTexts(hub[1]).empty());
  }
  // Bytes past 64 are not part of the signature.
  Deliver(kMeetingRejection, 0, 1,
          RefusalPayload(hub[0].device_key, CtxStrMeetingRejectionMaterial, 70));
  EXPECT_THAT(HostErrorTexts(hub[1]), ::testing::ElementsAre(kRejectedText));
}

TEST_F(MeetingLockTest, LockCallsOffTheMainThreadAreRefused) {
  const auto worker = Context::NewWorkerThreadContext(Context::JB_MEETING);
  const auto refused =
      ThrowsInternalError<InternalError>(1, 64, HasSubstr("must be called from the main thread"));
  EXPECT_THAT([&] { hub[0].meeting->SetMeetingLock(worker, true); }, refused);
  EXPECT_THAT([&] { hub[0].meeting->SyncMeetingLockServerState(worker, true); }, refused);
}

TEST(MeetingLockNotJoinedTest, LockCallsBeforeJoinAndAfterLeaveDoNothing) {
  MeetingHub hub{1};
  hub[0].Adapter().SetLock(true);
  hub[0].Adapter().SyncLockServerState(true);
  hub.Heartbeat();
  EXPECT_TRUE(hub[0].HostErrors().empty());

  hub[0].Adapter().Join(hub[0].me);
  hub[0].Adapter().Leave();
  hub[0].Adapter().SetLock(true);
  hub[0].Adapter().SyncLockServerState(true);
  hub.Heartbeat();
  EXPECT_TRUE(hub[0].HostErrors().empty());
}

// A host that leads locks before the newcomer's key pack arrives: the
// newcomer is refused with a lock rejection its host hears of. The lock
// holds whether the host asks for it before or after naming itself leader;
// the meeting's clock stands still, so no timed pass of the list applies it
// later.
TEST(MeetingLockNewcomerTest, LockedMeetingRefusesANewcomer) {
  for (const bool lock_first : {false, true}) {
    SCOPED_TRACE(lock_first ? "locked before SetLeader" : "locked after SetLeader");
    MeetingHub hub{2};
    ParticipantRoles host;
    host.SetHost();
    hub.SetRoles(0, host);
    hub[0].Adapter().Join(hub[0].me);
    if (lock_first) hub[0].Adapter().SetLock(true);
    hub[0].Adapter().SetLeader(hub[0].me);
    if (!lock_first) hub[0].Adapter().SetLock(true);
    // The leader's list holds the lock.
    ASSERT_TRUE(hub.PumpUntil(
        [&] { return !LoggedMessages(hub[0].user.logger, "LPL", "setMeetingLockState").empty(); }));

    hub[1].Adapter().Join(hub[1].me);
    hub[1].Adapter().SetLeader(hub[0].me);
    ASSERT_TRUE(
        hub.PumpUntil([&] { return !HostErrorTexts(hub[1]).empty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(HostErrorTexts(hub[1]).front(), kLockedText);
    for (const auto& keyed : hub[0].meeting->GetKeyedParticipants()) {
      EXPECT_NE(keyed.get_participant(), hub[1].me);
    }
  }
}

// A participant whose key pack the key server did not sign is never keyed:
// the leader's pass sends it one meeting rejection.
TEST(MeetingKeyPackRejectionTest, UnverifiableKeyPackGetsOneMeetingRejectionPerPass) {
  MeetingHub hub{2};
  hub.JoinAll();
  hub.SetLeaderAll(0);

  // A stranger's key pack signed by another server key, and its mapping.
  const MeetingParticipant stranger{MeetingUserID{0x7e, 0x01}, 900, "hw-stranger",
                                    ParticipantProfile{"stranger", 0}};
  const DeviceKey stranger_device = DeviceKey::KeyGen();
  const TestServerKey other_server(0x22);
  const std::int64_t now = hub.clock.UTCnow();
  constexpr std::int64_t kHour = 3600LL * 1'000'000'000LL;
  const auto pack =
      TestKeyPackBuilder(stranger_device, other_server, UserID("user-stranger"), hub.desc, stranger)
          .Lifespan(now - kHour, now + kHour)
          .Build();
  const auto hash = ParticipantKeyPacks::MakeHash(pack);
  const std::string pack_bytes = protoSerializeToString(pack);
  hub.StoreValue(pkpHashToMeetingValueKey(hash),
                 MeetingHub::Versioned(1, {pack_bytes.begin(), pack_bytes.end()}));
  client::ParticipantKeyPackMapping mapping;
  mapping.set_key_pack_hash(std::string(hash.begin(), hash.end()));
  const std::string mapping_bytes = protoSerializeToString(mapping);
  hub.Broadcast(
      BulletinBoardItem(stranger, kBulletinBoardCategoryParticipantKeyPack,
                        MeetingHub::Versioned(1, {mapping_bytes.begin(), mapping_bytes.end()})));

  const auto rejections = [&] {
    std::vector<FakeMeetingApp::DirectPost> found;
    for (const auto& post : hub.host.DirectPosts()) {
      if (post.item.category == kBulletinBoardCategoryMeetingRejection) found.push_back(post);
    }
    return found;
  };
  ASSERT_TRUE(hub.PumpUntil([&] { return !rejections().empty(); }, std::chrono::seconds(60)));
  const auto posts = rejections();
  ASSERT_EQ(posts.size(), 1U);
  EXPECT_EQ(posts[0].target, stranger);
  EXPECT_EQ(posts[0].item.author, hub[0].me);
  client::MeetingRejectionRequest request;
  ASSERT_EQ(posts[0].item.payload.at(0), 1);
  ASSERT_TRUE(request.ParseFromArray(posts[0].item.payload.data() + 1,
                                     static_cast<int>(posts[0].item.payload.size() - 1)));
  EXPECT_EQ(request.signature().size(), 64U);
  EXPECT_TRUE(request.has_sigmat_transport());
  EXPECT_EQ(request.sigmat_transport().ByteSizeLong(), 0U);
  EXPECT_NO_THROW((VerifyRejection<client::MeetingRejectionSigMaterial>(
      SigningKeyVerifyingOnly(hub[0].device_key.PublicSigningKey()), CtxStrMeetingRejectionMaterial,
      request)));
  // Never keyed, so no seed went to it.
  for (const auto& post : hub.host.DirectPosts()) {
    EXPECT_FALSE(post.item.category == kBulletinBoardCategoryMeetingSeed &&
                 post.target == stranger);
  }
}

}  // namespace
}  // namespace jexobase::testing
