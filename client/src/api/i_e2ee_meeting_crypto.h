#pragma once

#include <cstdint>
#include <string>

#include "core/export.h"

namespace jexobase::aesgcm {

// The media crypto of one end-to-end-encrypted meeting, called by the host's
// media threads for every packet. A packet is
//   [n, big-endian, P bytes][12][IV, 12][4][key generation, big-endian, 4]
//   [ciphertext, n][tag, 16]
// with P, the prefix size, 1, 2 or 4. The sender id is the sending
// participant's meeting user id; with the session selector it picks the
// per-sender key, so a receiver passes the pair the sender used.
//
// No operation throws: failures go to the object's log function and come
// back as false, 0 or nothing. Safe to call from several threads at once.
class JEXOBASE_EXPORT IE2EEMeetingCrypto {
 public:
  virtual ~IE2EEMeetingCrypto();

  // Takes one serialised client::MeetingCryptoMessage from the meeting side;
  // a meeting-key command stores and schedules its key.
  virtual void MessageFromIMeeting(const std::uint8_t* data, std::uint32_t size) = 0;
  // Reads the key, generation and delay (milliseconds) of a meeting-key
  // command without storing anything; false for any other message.
  virtual bool ExtractMeetingKeyFromMCMMessage(std::string& key, std::uint32_t& generation,
                                               std::uint64_t& delay_ms, const std::uint8_t* data,
                                               std::uint32_t size) = 0;
  // `out` holds at least CiphertextSizeEstimate(plaintext_size, prefix_size)
  // bytes.
  virtual bool Encrypt(std::uint8_t* out, std::uint32_t* out_size, const std::uint8_t* plaintext,
                       std::uint32_t plaintext_size, const std::uint8_t* sender_id,
                       std::uint32_t sender_id_size, std::uint32_t session_selector,
                       std::uint32_t prefix_size) = 0;
  // `out` holds at least PlaintextSizeEstimate of the packet.
  virtual bool Decrypt(std::uint8_t* out, std::uint32_t* out_size, const std::uint8_t* packet,
                       std::uint32_t packet_size, const std::uint8_t* sender_id,
                       std::uint32_t sender_id_size, std::uint32_t session_selector,
                       std::uint32_t prefix_size) = 0;
  // The generation outgoing packets are encrypted with now.
  virtual std::uint32_t GetEncryptGeneration() = 0;
  // The highest generation ever received.
  virtual std::uint32_t GetLatestGeneration() = 0;
  // The generation a packet names, read without decrypting; 0 when the
  // packet is malformed (no real generation is 0).
  virtual std::uint32_t GetGeneration(const std::uint8_t* packet, std::uint32_t packet_size,
                                      std::uint32_t prefix_size) = 0;
  // An upper bound of the packet size, 16 bytes above it.
  virtual bool CiphertextSizeEstimate(std::uint32_t& out, std::uint32_t plaintext_size,
                                      std::uint32_t prefix_size) = 0;
  // The plaintext size of a packet, from its own length bytes.
  virtual bool PlaintextSizeEstimate(std::uint32_t& out, const std::uint8_t* packet,
                                     std::uint32_t packet_size, std::uint32_t prefix_size) = 0;
};

}  // namespace jexobase::aesgcm
