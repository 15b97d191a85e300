#include "support/phone_call_relay.h"

#include <algorithm>
#include <utility>

#include "phone/phone.pb.h"
#include "support/heartbeat_pump.h"
#include "support/phone_test_host.h"

namespace jexobase::testing {

namespace {

PhoneMessageKind kindOf(const std::vector<std::uint8_t>& bytes) {
  ::phone::SendUserMessagePayload payload;
  if (!payload.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return PhoneMessageKind::kOther;
  }
  if (payload.has_pkp()) return PhoneMessageKind::kPack;
  if (payload.has_ack_pkp()) return PhoneMessageKind::kAck;
  return PhoneMessageKind::kOther;
}

}  // namespace

PhoneCallRelay::PhoneCallRelay(PhoneTestHost& a, PhoneTestHost& b, std::string session_id)
    : session_id_(std::move(session_id)), lanes_{{&a, &b}, {&b, &a}} {}

void PhoneCallRelay::Hold(const PhoneTestHost& from, PhoneMessageKind kind) {
  laneFrom(from).held.insert(kind);
}

void PhoneCallRelay::Release(const PhoneTestHost& from, PhoneMessageKind kind) {
  laneFrom(from).held.erase(kind);
}

void PhoneCallRelay::Deliver() {
  for (Lane& lane : lanes_) collect(lane);
  for (Lane& lane : lanes_) deliver(lane);
}

void PhoneCallRelay::DeliverTo(const PhoneTestHost& to) {
  Lane& lane = laneTo(to);
  collect(lane);
  deliver(lane);
}

void PhoneCallRelay::Step() {
  for (Lane& lane : lanes_) lane.from->Step();
  Deliver();
}

bool PhoneCallRelay::PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return HeartbeatPump([this] { Step(); }).PumpUntil(done, limit);
}

std::vector<PhoneMessageKind> PhoneCallRelay::DeliveredTo(const PhoneTestHost& to) const {
  return laneTo(to).delivered;
}

std::size_t PhoneCallRelay::Waiting(const PhoneTestHost& from, PhoneMessageKind kind) const {
  const Lane& lane = laneFrom(from);
  return static_cast<std::size_t>(std::count_if(lane.waiting.begin(), lane.waiting.end(),
                                                [&](const Message& m) { return m.kind == kind; }));
}

void PhoneCallRelay::collect(Lane& lane) {
  std::vector<RecordedCall> sent;
  for (RecordedCall& call : lane.from->app().log().Calls("SendUserMessage")) {
    if (call.ids.at(0) == session_id_) sent.push_back(std::move(call));
  }
  for (; lane.taken < sent.size(); ++lane.taken) {
    const auto& bytes = sent[lane.taken].As<std::vector<std::uint8_t>>();
    lane.waiting.push_back({kindOf(bytes), bytes});
  }
}

void PhoneCallRelay::deliver(Lane& lane) {
  std::vector<Message> still_held;
  std::vector<Message> waiting;
  waiting.swap(lane.waiting);
  for (Message& message : waiting) {
    if (lane.held.count(message.kind) != 0) {
      still_held.push_back(std::move(message));
      continue;
    }
    lane.delivered.push_back(message.kind);
    lane.to->phone().OnRecvUserMessage(session_id_, message.bytes);
  }
  lane.waiting = std::move(still_held);
}

PhoneCallRelay::Lane& PhoneCallRelay::laneFrom(const PhoneTestHost& from) {
  return lanes_[&from == lanes_[0].from ? 0 : 1];
}

PhoneCallRelay::Lane& PhoneCallRelay::laneTo(const PhoneTestHost& to) {
  return lanes_[&to == lanes_[0].to ? 0 : 1];
}

const PhoneCallRelay::Lane& PhoneCallRelay::laneFrom(const PhoneTestHost& from) const {
  return lanes_[&from == lanes_[0].from ? 0 : 1];
}

const PhoneCallRelay::Lane& PhoneCallRelay::laneTo(const PhoneTestHost& to) const {
  return lanes_[&to == lanes_[0].to ? 0 : 1];
}

}  // namespace jexobase::testing
