#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/patience.h"

namespace jexobase::testing {

class PhoneTestHost;

// What a message between the two sides of a call carries.
enum class PhoneMessageKind { kPack, kAck, kOther };

// The host's user-message channel of one call between two phone hosts: it
// takes every message that a host's app was given to send for the session
// and hands it, in order, to the other host's OnRecvUserMessage, always
// after the callback that sent it has returned. Messages of a kind can be
// held back, so that a test chooses the order in which a side sees them
// (the partner's pack before StartCall, the acknowledgement before the
// pack); the messages behind a held one still go.
//
// The relay pumps both hosts: each turn is a Step of each host, then the
// delivery of what is waiting.
class PhoneCallRelay {
 public:
  // The hosts are the caller's and outlive the relay.
  PhoneCallRelay(PhoneTestHost& a, PhoneTestHost& b, std::string session_id);

  // Messages of `kind` that `from` sends stay waiting until Release.
  void Hold(const PhoneTestHost& from, PhoneMessageKind kind);
  void Release(const PhoneTestHost& from, PhoneMessageKind kind);

  // Picks up what both hosts were given to send, then hands on every
  // message that is not held.
  void Deliver();
  // Picks up what the partner of `to` was given to send and hands `to` every
  // message that is not held. It touches only the channel into `to`, so the
  // host of each side may carry its own messages on its own thread, while
  // nothing else uses the relay.
  void DeliverTo(const PhoneTestHost& to);
  // One turn: a Step of each host, then Deliver.
  void Step();
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience);

  // The kinds of the messages `to` has been handed, in order.
  std::vector<PhoneMessageKind> DeliveredTo(const PhoneTestHost& to) const;
  // How many messages of `kind` from `from` wait, held.
  std::size_t Waiting(const PhoneTestHost& from, PhoneMessageKind kind) const;

 private:
  struct Message {
    PhoneMessageKind kind;
    std::vector<std::uint8_t> bytes;
  };
  // One direction of the channel.
  struct Lane {
    Lane(PhoneTestHost* from, PhoneTestHost* to) : from(from), to(to) {}
    PhoneTestHost* from;
    PhoneTestHost* to;
    std::size_t taken = 0;
    std::vector<Message> waiting;
    std::set<PhoneMessageKind> held;
    std::vector<PhoneMessageKind> delivered;
  };

  void collect(Lane& lane);
  void deliver(Lane& lane);
  Lane& laneFrom(const PhoneTestHost& from);
  Lane& laneTo(const PhoneTestHost& to);
  const Lane& laneFrom(const PhoneTestHost& from) const;
  const Lane& laneTo(const PhoneTestHost& to) const;

  const std::string session_id_;
  Lane lanes_[2];
};

}  // namespace jexobase::testing
