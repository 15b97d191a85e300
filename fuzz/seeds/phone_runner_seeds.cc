// The phone runner fuzzer's seeds: step lists over its two sessions with
// acknowledgements, key packs and bytes that are no message, for sessions
// with a call, without one, before one starts and after one ended.

#include <cstdint>
#include <string>

#include "fuzz_seeds.h"
#include "phone/phone.pb.h"
#include "support/phone_key_pack_signer.h"

namespace jexobase::fuzz_seeds {

namespace {

constexpr char kStart = 0, kEnd = 1, kMessage = 2, kTurn = 3;
constexpr char kA = 0, kB = 1;

std::string step(char what, char session) { return {what, session}; }

std::string message(char session, const std::string& bytes) {
  return step(kMessage, session) + static_cast<char>(bytes.size()) + bytes;
}

}  // namespace

Seeds PhoneRunnerSeeds() {
  const std::string ack = testing::AckPayload(true).SerializeAsString();
  const std::string nack = testing::AckPayload(false).SerializeAsString();
  ::phone::SendUserMessagePayload with_pack;
  with_pack.mutable_pkp();
  const std::string pack = with_pack.SerializeAsString();
  const std::string truncated("\x0a\x05\x01", 3);

  Seeds seeds;
  seeds["no_call"] =
      message(kA, ack) + message(kB, nack) + message(kA, "") + message(kB, truncated);
  seeds["pack_before_the_call"] =
      message(kA, pack) + step(kStart, kA) + step(kTurn, kA) + message(kB, ack) + step(kEnd, kA);
  seeds["messages_on_a_call"] = step(kStart, kA) + step(kTurn, kA) + message(kA, ack) +
                                message(kA, pack) + message(kA, "\xff\xff\xff") + message(kB, ack) +
                                step(kTurn, kB) + step(kEnd, kA);
  seeds["after_the_end"] = step(kStart, kB) + step(kEnd, kB) + message(kB, ack) +
                           message(kB, pack) + step(kStart, kB) + step(kTurn, kB);
  return seeds;
}

}  // namespace jexobase::fuzz_seeds
