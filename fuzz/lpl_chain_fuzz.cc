// What the host hands a follower's leader-list runner as the leader's
// values. Byte 0 picks the key and the form of the rest: 0 mod 4, a chain
// link's serialized link, which the target compresses as the leader does (so
// that mutations reach the link's fields rather than break its compression);
// 2 mod 4, a chain link's value as the host stores it after its version byte;
// odd, the "hb" value after its version byte. A link value is fetched
// as the runner fetches it (inflated and parsed) and checked against the hash
// of its own state and against the hash its `prev` names; a heartbeat value
// is read as a bootstrap reads it and its annex checked. Whatever the bytes,
// the reads and checks end with the list's own errors and nothing else; and
// once the annex digests are made the way the leader makes them, the reader
// accepts the link or heartbeat.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/i_jexo_meeting_app.h"
#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "client/meeting.pb.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/heartbeat_exception.h"
#include "core/hex.h"
#include "core/logger.h"
#include "core/protobuf_parse_exception.h"
#include "facade/jexo_app_adapter.h"
#include "identity/i_self_identity_callback.h"
#include "meeting/lpl.h"
#include "runtime/global_context.h"
#include "util/build_switches.h"
#include "util/compression.h"
#include "zududur/cpp/woof/annex_digest.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace {

using namespace jexobase;

// Answers every key with the one stored value.
class OneValueHost : public IJexoMeetingApp {
 public:
  std::vector<std::vector<std::uint8_t>> GetMeetingValues(
      std::vector<std::string> const& keys) override {
    return std::vector<std::vector<std::uint8_t>>(keys.size(), value);
  }

  std::vector<std::uint8_t> value;
};

class NoSelfIdentity : public identity::ISelfIdentityCallback {
 public:
  void CurrentUserIdentityChanged(const std::shared_ptr<Context>&,
                                  const raradiver::v1::IdentityVisibility&,
                                  const ParticipantInfoUserIdentity&,
                                  const std::optional<ErrorDesc>&) override {}
};

class Reader : public lpl::Runner {
 public:
  using lpl::Runner::fetchLink;
  using lpl::Runner::Runner;
  using lpl::Runner::verifyLink;

  std::optional<client::LPLHeartbeat> LastHeartbeat(const std::shared_ptr<Context>& ctx) {
    std::unique_lock<std::mutex> lock(mutex_);
    return getLastHeartbeatForBootstrap(ctx, lock);
  }
};

// One follower for the whole process; its worker never leaves its wait, as
// no leader is known. Empty values are read again without pausing.
struct Follower {
  Follower() {
    setIsTesting(true);
    gctx.SetLog(&logger);
    gctx.setClock(&clock);
    gctx.setJa(&ja);
    gctx.setUID(UserID("user-c"));
    reader = std::make_unique<Reader>(worker, &gctx, nullptr, &host, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, &self_identity, me, desc);
  }

  NoopLogger logger;
  SystemClock clock;
  JexoAppAdapter ja{nullptr, nullptr};
  GlobalContext gctx;
  OneValueHost host;
  NoSelfIdentity self_identity;
  const MeetingDesc desc{"meeting-id", "meeting-uuid", MeetingType::MASTER};
  const MeetingParticipant me{MeetingUserID{0xc1, 0xc2}, 9, "hw-c", ParticipantProfile{}};
  const lpl::LeaderInfo leader;
  const std::shared_ptr<Context> worker = Context::NewWorkerThreadContext(Context::JB_MEETING);
  // The host is asked at once on the main thread.
  const std::shared_ptr<Context> main = Context::NewMainThreadContext(Context::JB_MEETING);
  std::unique_ptr<Reader> reader;
};

Follower& follower() {
  static Follower* const f = new Follower();
  return *f;
}

std::string linkHash(const client::LPLChainLink& link) {
  return hexEncodeUnchecked(WoofDigest(link.state()));
}

bool annexesVerified(const client::LPLState& state) {
  if (!annex1IsVerified(state)) return false;
  for (const auto* members : {&state.left(), &state.kicked()}) {
    for (const client::LPLPastMember& member : *members) {
      if (!annex1IsVerified(member)) return false;
    }
  }
  return true;
}

// verifyLink's verdict: true when it passed, false on a heartbeat failure
// of one of `reasons`; any other outcome ends the run.
bool linkPasses(Reader& reader, const std::shared_ptr<Context>& ctx,
                const client::LPLChainLink& link, const std::string& hash,
                std::initializer_list<int> reasons) {
  try {
    reader.verifyLink(ctx, link, hash);
    return true;
  } catch (const HeartbeatException& e) {
    if (std::find(reasons.begin(), reasons.end(), e.get_reason()) == reasons.end()) {
      __builtin_trap();
    }
    return false;
  }
}

// Whether the link's prev is the one its state names (and so its hash covers).
bool chained(const client::LPLChainLink& link) {
  return link.state().annex_1().prev_link_hash() == link.prev().hash_text();
}

void checkLink(Follower& f) {
  client::LPLChainLink link;
  try {
    f.reader->fetchLink(f.main, f.me, f.leader, std::string(64, '0'), link);
  } catch (const HeartbeatException&) {
    return;
  } catch (const ProtobufParseException&) {
    return;
  }
  const bool annexes = annexesVerified(link.state());
  if (linkPasses(*f.reader, f.main, link, linkHash(link), {14, 24}) != (annexes && chained(link))) {
    __builtin_trap();
  }
  const std::string& prev = link.prev().hash_text();
  if (prev != linkHash(link) && linkPasses(*f.reader, f.main, link, prev, {13})) __builtin_trap();

  client::LPLState* state = link.mutable_state();
  state->mutable_annex_1()->set_prev_link_hash(link.prev().hash_text());
  storeAnnex1Digest(*state);
  for (auto* members : {state->mutable_left(), state->mutable_kicked()}) {
    for (client::LPLPastMember& member : *members) storeAnnex1Digest(member);
  }
  if (!linkPasses(*f.reader, f.main, link, linkHash(link), {14})) __builtin_trap();
}

void checkHeartbeat(Follower& f) {
  std::optional<client::LPLHeartbeat> read;
  try {
    read = f.reader->LastHeartbeat(f.main);
  } catch (const HeartbeatException&) {
    return;
  } catch (const ProtobufParseException&) {
    return;
  }
  if (!read) return;
  const client::LPLHeartbeatData& received = read->data();
  client::LPLHeartbeatData digested = received;
  storeAnnex1Digest(digested);
  if (!annex1IsVerified(digested)) __builtin_trap();
  // A digest that passes is the one the leader would have stored.
  if (annex1IsVerified(received) && !received.spare_bytes().empty() &&
      received.spare_bytes() != digested.spare_bytes()) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Follower& f = follower();
  std::vector<std::uint8_t> value(data + 1, data + size);
  if (data[0] % 4 == 0) value = zlibDeflate(value);
  f.host.value.assign({1});
  f.host.value.insert(f.host.value.end(), value.begin(), value.end());
  if (data[0] % 2 == 0) {
    checkLink(f);
  } else {
    checkHeartbeat(f);
  }
  return 0;
}
