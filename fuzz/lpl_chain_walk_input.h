#pragma once

// The input of the chain-walk fuzz target, decoded, and its encoding, which
// the seed writer uses to make the target's seeds:
//
//   byte 0    bit 0: two heartbeats, the first naming the link of byte 1
//             (modulo the links made), the second the newest; else one,
//             naming the newest. Bit 1: the last heartbeat's version is one
//             past its link's. Bit 2: the follower already holds a list
//             keying every fixture participant, applied from a first link
//             before the links below, which follow it.
//   byte 1    the link the first of two heartbeats names
//   then link records, oldest first, each:
//   byte 0    bits 0-1 its prev (WalkLink::Prev), bit 2 the annex digests
//             as the body gives them, bit 3 the state's prev as the body
//             gives it, bit 4 the body merged onto the state of the link
//             before, bit 5 repeated, bits 6-7 how it is stored
//             (WalkLink::Stored)
//   byte 1    the version step from the link before, signed
//   with Prev::kBack, 1 byte: how many links back
//   with Prev::kText, 1 byte length, then the prev's text
//   when repeated, 1 byte: how many copies follow it, at most kMaxCopies
//   2 bytes   big-endian length, then the body: an LPLState, cut at the end
//             of the input, whose one-byte key-pack hashes and one-byte
//             past members' meeting user ids the target reads as names of
//             its fixture's key packs and participants
//
// Bytes missing at the end of the input read as zero.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace jexobase::fuzz_input {

// A record repeats at most this often: every value of its byte above it
// means the same, so that no one value costs more than the others.
constexpr std::uint8_t kMaxCopies = 32;

struct WalkLink {
  enum class Prev : std::uint8_t {
    kBefore,  // the link made before it (none for the first)
    kNone,    // the chain starts here
    kBack,    // the link `back` links before it (none when there is none)
    kText,    // `prev_text`, whatever it names
  };
  enum class Stored : std::uint8_t {
    kAsLeader,     // the leader's value under its own hash's key
    kUnderBefore,  // in place of the link made before it (as the leader, for the first)
    kMissing,      // not at all
    kBodyAsLink,   // the body, compressed, in place of the link under its own key
  };

  Prev prev = Prev::kBefore;
  std::uint8_t back = 0;
  std::string prev_text;
  bool digests_as_given = false;
  bool state_prev_as_given = false;
  bool merged = false;
  std::uint8_t copies = 0;
  Stored stored = Stored::kAsLeader;
  std::int8_t version_step = 1;
  std::string body;
};

struct WalkInput {
  bool two_heartbeats = false;
  bool version_past_link = false;
  bool holds_list = false;
  std::uint8_t first_named = 0;
  std::vector<WalkLink> links;
};

namespace walk_input_detail {

constexpr std::uint8_t kTwoHeartbeats = 1;
constexpr std::uint8_t kVersionPastLink = 2;
constexpr std::uint8_t kHoldsList = 4;
constexpr std::uint8_t kPrevMask = 3;
constexpr std::uint8_t kDigestsAsGiven = 4;
constexpr std::uint8_t kStatePrevAsGiven = 8;
constexpr std::uint8_t kMerged = 16;
constexpr std::uint8_t kRepeated = 32;
constexpr int kStoredShift = 6;

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool done() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t word() {
    const std::uint16_t high = byte();
    return static_cast<std::uint16_t>(high << 8 | byte());
  }
  std::string text(std::size_t n) {
    const std::size_t take = n < size_ - at_ ? n : size_ - at_;
    std::string out(reinterpret_cast<const char*>(data_ + at_), take);
    at_ += take;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

inline void appendWord(std::string& out, std::size_t value) {
  out += static_cast<char>(value >> 8 & 0xff);
  out += static_cast<char>(value & 0xff);
}

}  // namespace walk_input_detail

inline WalkInput DecodeWalkInput(const std::uint8_t* data, std::size_t size) {
  using namespace walk_input_detail;
  Reader in(data, size);
  WalkInput input;
  const std::uint8_t head = in.byte();
  input.two_heartbeats = (head & kTwoHeartbeats) != 0;
  input.version_past_link = (head & kVersionPastLink) != 0;
  input.holds_list = (head & kHoldsList) != 0;
  input.first_named = in.byte();
  while (!in.done()) {
    WalkLink link;
    const std::uint8_t flags = in.byte();
    link.prev = static_cast<WalkLink::Prev>(flags & kPrevMask);
    link.digests_as_given = (flags & kDigestsAsGiven) != 0;
    link.state_prev_as_given = (flags & kStatePrevAsGiven) != 0;
    link.merged = (flags & kMerged) != 0;
    link.stored = static_cast<WalkLink::Stored>(flags >> kStoredShift);
    link.version_step = static_cast<std::int8_t>(in.byte());
    if (link.prev == WalkLink::Prev::kBack) link.back = in.byte();
    if (link.prev == WalkLink::Prev::kText) link.prev_text = in.text(in.byte());
    if ((flags & kRepeated) != 0) link.copies = std::min(in.byte(), kMaxCopies);
    link.body = in.text(in.word());
    input.links.push_back(std::move(link));
  }
  return input;
}

// Fields that do not fit the encoding (a prev text or body too long) are
// cut to fit.
inline std::string EncodeWalkInput(const WalkInput& input) {
  using namespace walk_input_detail;
  std::string out;
  out += static_cast<char>((input.two_heartbeats ? kTwoHeartbeats : 0) |
                           (input.version_past_link ? kVersionPastLink : 0) |
                           (input.holds_list ? kHoldsList : 0));
  out += static_cast<char>(input.first_named);
  for (const WalkLink& link : input.links) {
    out += static_cast<char>(static_cast<std::uint8_t>(link.prev) |
                             (link.digests_as_given ? kDigestsAsGiven : 0) |
                             (link.state_prev_as_given ? kStatePrevAsGiven : 0) |
                             (link.merged ? kMerged : 0) | (link.copies != 0 ? kRepeated : 0) |
                             static_cast<std::uint8_t>(link.stored) << kStoredShift);
    out += static_cast<char>(link.version_step);
    if (link.prev == WalkLink::Prev::kBack) out += static_cast<char>(link.back);
    if (link.prev == WalkLink::Prev::kText) {
      const std::string text = link.prev_text.substr(0, 0xff);
      out += static_cast<char>(text.size());
      out += text;
    }
    if (link.copies != 0) out += static_cast<char>(std::min(link.copies, kMaxCopies));
    const std::string body = link.body.substr(0, 0xffff);
    appendWord(out, body.size());
    out += body;
  }
  return out;
}

}  // namespace jexobase::fuzz_input
