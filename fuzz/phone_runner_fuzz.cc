// The phone object's user messages as they arrive for calls the host starts
// and ends, through its public calls. The input is a list of steps, each a
// byte naming the step and one naming the session (of kSessions):
//   0 start a call, 1 end it, 2 a user message: a length byte and that
//   many bytes follow; 3 a turn of the host's loop.
// Findings, besides a crash or a sanitizer report: a message that moves an
// error or a key of another session than its own; a message for a session
// without a call that is not a key pack and is not refused with exactly one
// error at once; a key pack for such a session that is refused instead of
// kept for its call; a key that reaches the host for a session without a
// call, or after its end.
//
// Each input has a phone object, a host and a key server of its own, signed
// in afresh: what an input finds does not depend on the inputs before it.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "phone/phone.pb.h"
#include "support/phone_key_server.h"
#include "support/phone_test_host.h"

namespace {

using namespace jexobase;

const std::array<std::string, 2> kSessions = {"call-a", "call-b"};
enum Step : uint8_t { kStart = 0, kEnd = 1, kMessage = 2, kTurn = 3, kSteps = 4 };

[[noreturn]] void finding() { __builtin_trap(); }

struct Phone {
  Phone() : host(key_server.server, UserID("abc"), "phone-device-7") {
    if (!host.InitAndSignIn()) finding();
  }
  testing::PhoneKeyServer key_server;
  testing::PhoneTestHost host;
};

// What the host was told of each session.
struct Heard {
  std::array<std::size_t, kSessions.size()> errors{};
  std::array<std::size_t, kSessions.size()> keys{};
};

Heard heard(const testing::PhoneTestHost& host) {
  Heard now;
  for (std::size_t i = 0; i < kSessions.size(); ++i) {
    now.errors[i] = host.CallErrors(kSessions[i]).size();
    now.keys[i] = host.Keys(kSessions[i]).size();
  }
  return now;
}

void message(testing::PhoneTestHost& host, std::size_t session, bool active,
             const std::vector<uint8_t>& bytes) {
  ::phone::SendUserMessagePayload payload;
  const bool parses = payload.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  const Heard before = heard(host);
  host.phone().OnRecvUserMessage(kSessions[session], bytes);
  const Heard after = heard(host);
  for (std::size_t other = 0; other < kSessions.size(); ++other) {
    if (other == session) continue;
    if (after.errors[other] != before.errors[other] || after.keys[other] != before.keys[other]) {
      finding();
    }
  }
  if (active) return;
  const std::size_t errors = after.errors[session] - before.errors[session];
  if (after.keys[session] != before.keys[session]) finding();
  if (errors != (parses && payload.has_pkp() ? 0u : 1u)) finding();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Phone phone;
  testing::PhoneTestHost& host = phone.host;
  std::set<std::size_t> active;
  Heard last = heard(host);
  for (size_t at = 0; at + 1 < size;) {
    const uint8_t step = data[at] % kSteps;
    const std::size_t session = data[at + 1] % kSessions.size();
    at += 2;
    switch (step) {
      case kStart:
        host.phone().StartCall(UserID("partner"), "partner-hw", kSessions[session], true);
        active.insert(session);
        break;
      case kEnd:
        host.phone().EndCall(kSessions[session]);
        active.erase(session);
        break;
      case kMessage: {
        const std::size_t length = at < size ? std::min<std::size_t>(data[at], size - at - 1) : 0;
        const std::vector<uint8_t> bytes(data + std::min(at + 1, size),
                                         data + std::min(at + 1 + length, size));
        at += 1 + length;
        message(host, session, active.contains(session), bytes);
        break;
      }
      default:
        host.Step();
        break;
    }
    const Heard now = heard(host);
    for (std::size_t i = 0; i < kSessions.size(); ++i) {
      if (!active.contains(i) && now.keys[i] != last.keys[i]) finding();
    }
    last = now;
  }
  for (const std::string& session : kSessions) host.phone().EndCall(session);
  host.Step();
  return 0;
}
