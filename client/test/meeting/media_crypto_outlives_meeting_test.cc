// A meeting's media crypto kept after its meeting is freed: the operations
// that fetch keys from the meeting refuse, as for a crypto made without a
// meeting, and never read the freed meeting (the tests run under ASan).

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/meeting_participant.h"
#include "meeting/meeting.h"
#include "meeting/meeting_crypto_e2ee.h"
#include "support/meeting_hub.h"
#include "support/no_meeting_finder.h"

namespace jexobase {
namespace {

using testing::HubParticipant;
using testing::MeetingHub;
using testing::NoMeetingFinder;

struct KeyedCall {
  const char* name;
  // True when the call refused.
  std::function<bool(aesgcm::E2EEMeetingCrypto&)> refuses;
};

const MeetingParticipant kPeer(MeetingUserID(std::vector<std::uint8_t>{9}), 1, "peer-hw",
                               ParticipantProfile());

struct Row {
  KeyedCall call;
  // The meeting was retired, as its facade's Uninit does, before it went.
  bool retired;
};

class MediaCryptoOutlivesItsMeetingTest : public ::testing::TestWithParam<Row> {};

TEST_P(MediaCryptoOutlivesItsMeetingTest, KeyFetchesRefuseOnceTheMeetingIsGone) {
  const Row row = GetParam();
  MeetingHub hub{1};
  HubParticipant& p = hub[0];
  NoMeetingFinder finder;
  MeetingDesc desc = hub.desc;
  desc.meeting_id += "-kept-crypto";
  auto meeting = std::make_shared<Meeting>(&p.user.gctx, &p.app, &finder, desc);
  const std::shared_ptr<aesgcm::E2EEMeetingCrypto> crypto = meeting->GetE2EEMeetingCrypto();
  if (row.retired) meeting->Retire(p.main);
  meeting.reset();
  EXPECT_TRUE(row.call.refuses(*crypto)) << row.call.name;
}

std::vector<Row> Rows() {
  const std::vector<KeyedCall> calls = {
      {"GetMeetingKey",
       [](aesgcm::E2EEMeetingCrypto& c) {
         try {
           (void)c.GetMeetingKey(1);
         } catch (const std::exception&) {
           return true;
         }
         return false;
       }},
      {"Schedule",
       [](aesgcm::E2EEMeetingCrypto& c) {
         c.Schedule(1, 0);
         return !c.HasMeetingKey(1);
       }},
      {"EncryptForConfMgr",
       [](aesgcm::E2EEMeetingCrypto& c) {
         std::string out;
         return !c.EncryptForConfMgr(out, "payload", "sender", 1, std::nullopt).is_result();
       }},
      {"EncryptForConfMgrToAPeer",
       [](aesgcm::E2EEMeetingCrypto& c) {
         std::string out;
         return !c.EncryptForConfMgr(out, "payload", "sender", 1, kPeer).is_result();
       }},
      {"DecryptForConfMgr",
       [](aesgcm::E2EEMeetingCrypto& c) {
         std::string out;
         return !c.DecryptForConfMgr(out, std::string(64, 'x'), "sender", 1, 1, std::nullopt);
       }},
      {"DecryptForConfMgrFromAPeer",
       [](aesgcm::E2EEMeetingCrypto& c) {
         std::string out;
         return !c.DecryptForConfMgr(out, std::string(64, 'x'), "sender", 1, 0, kPeer);
       }},
  };
  std::vector<Row> rows;
  for (const KeyedCall& call : calls) {
    for (bool retired : {false, true}) rows.push_back({call, retired});
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryKeyFetch, MediaCryptoOutlivesItsMeetingTest,
                         ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.call.name) +
                                  (info.param.retired ? "AfterRetire" : "NeverJoined");
                         });

}  // namespace
}  // namespace jexobase
