#include "support/system_meeting_media.h"

#include <chrono>
#include <future>
#include <utility>

namespace jexobase::testing {
namespace {

constexpr std::uint32_t kSelector = 1;
constexpr std::uint32_t kPrefix = 2;

std::vector<std::uint8_t> senderID(MeetingParticipant const& sender) {
  return {sender.meeting_user_id.begin(), sender.meeting_user_id.end()};
}

}  // namespace

std::optional<std::vector<std::uint8_t>> SealMedia(aesgcm::IE2EEMeetingCrypto& crypto,
                                                   MeetingParticipant const& sender,
                                                   std::vector<std::uint8_t> const& payload) {
  std::uint32_t size = 0;
  auto const size_of = static_cast<std::uint32_t>(payload.size());
  if (!crypto.CiphertextSizeEstimate(size, size_of, kPrefix)) return std::nullopt;
  std::vector<std::uint8_t> packet(size);
  auto const id = senderID(sender);
  if (!crypto.Encrypt(packet.data(), &size, payload.data(), size_of, id.data(),
                      static_cast<std::uint32_t>(id.size()), kSelector, kPrefix)) {
    return std::nullopt;
  }
  packet.resize(size);
  return packet;
}

std::optional<std::vector<std::uint8_t>> OpenMedia(aesgcm::IE2EEMeetingCrypto& crypto,
                                                   MeetingParticipant const& sender,
                                                   std::vector<std::uint8_t> const& packet) {
  auto const packet_size = static_cast<std::uint32_t>(packet.size());
  std::uint32_t size = 0;
  if (!crypto.PlaintextSizeEstimate(size, packet.data(), packet_size, kPrefix)) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> payload(size);
  auto const id = senderID(sender);
  if (!crypto.Decrypt(payload.data(), &size, packet.data(), packet_size, id.data(),
                      static_cast<std::uint32_t>(id.size()), kSelector, kPrefix)) {
    return std::nullopt;
  }
  payload.resize(size);
  return payload;
}

bool HearEachOther(aesgcm::IE2EEMeetingCrypto& a, MeetingParticipant const& a_me,
                   aesgcm::IE2EEMeetingCrypto& b, MeetingParticipant const& b_me) {
  std::vector<std::uint8_t> const payload = {'m', 'e', 'd', 'i', 'a'};
  auto const from_a = SealMedia(a, a_me, payload);
  auto const from_b = SealMedia(b, b_me, payload);
  return from_a && from_b && OpenMedia(b, a_me, *from_a) == payload &&
         OpenMedia(a, b_me, *from_b) == payload;
}

std::uint32_t MediaGeneration(aesgcm::IE2EEMeetingCrypto& crypto,
                              std::vector<std::uint8_t> const& packet) {
  return crypto.GetGeneration(packet.data(), static_cast<std::uint32_t>(packet.size()), kPrefix);
}

void PrintTo(MediaFault const& fault, std::ostream* out) {
  *out << fault.sender << " -> " << (fault.receiver.empty() ? "(not sealed)" : fault.receiver)
       << " at generation " << fault.generation << " holding " << fault.held;
}

namespace {

std::vector<MediaFault> exchangeRound(std::vector<SystemMeetingParticipant*> const& devices,
                                      int round) {
  std::vector<MediaFault> faults;
  for (SystemMeetingParticipant* sender : devices) {
    std::string const text = sender->me().printf() + " #" + std::to_string(round);
    std::vector<std::uint8_t> const payload(text.begin(), text.end());
    auto const packet = SealMedia(sender->media(), sender->me(), payload);
    if (!packet) {
      auto const generation = sender->media().GetEncryptGeneration();
      faults.push_back({sender->me().printf(), "", generation, generation});
      continue;
    }
    for (SystemMeetingParticipant* receiver : devices) {
      if (receiver == sender) continue;
      // Read before opening: a key that arrives meanwhile must not make a
      // refused packet look like one whose key was there.
      std::uint32_t const held = receiver->media().GetLatestGeneration();
      if (OpenMedia(receiver->media(), sender->me(), *packet) != payload) {
        faults.push_back({sender->me().printf(), receiver->me().printf(),
                          MediaGeneration(receiver->media(), *packet), held});
      }
    }
  }
  return faults;
}

}  // namespace

std::vector<MediaFault> ExchangeMedia(std::vector<SystemMeetingParticipant*> const& devices) {
  return std::async(std::launch::async, [&] { return exchangeRound(devices, 0); }).get();
}

MediaTraffic::MediaTraffic(std::vector<SystemMeetingParticipant*> devices)
    : devices_(std::move(devices)), thread_([this] {
        while (!stop_.load()) {
          auto round = exchangeRound(devices_, rounds_.load());
          faults_.insert(faults_.end(), round.begin(), round.end());
          ++rounds_;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }) {}

MediaTraffic::~MediaTraffic() { Stop(); }

std::vector<MediaFault> MediaTraffic::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  return faults_;
}

}  // namespace jexobase::testing
