#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "meeting/key_span.h"

namespace jexobase {

// The switches every participant of one meeting must agree on. The leader
// writes them in the meeting value "ff"; of those the others take only the
// scheme, and only as far as the leader's signed values show it
// (KeySchemeChoice), whatever their own host set. Thread-safe.
class MeetingFeatureFlags {
 public:
  // One switch. Its value is the meeting's if one was settled, else the
  // test override, else the host's, else the default.
  class Flag {
   public:
    Flag(std::vector<Flag*>& owner_list, std::string name, bool default_value);
    Flag(Flag const&) = delete;
    Flag& operator=(Flag const&) = delete;

    explicit operator bool() const;
    std::string const& name() const { return name_; }

    // The host's meeting option.
    void setWebVal(bool value);
    void setMeetingVal(bool value);
    // Pins the flag to `value` whatever the meeting store holds later.
    void setForTest(bool value);
    // Forgets the meeting value.
    void reset();

   private:
    const std::string name_;
    mutable std::mutex mutex_;
    bool has_meeting_val_ = false;
    bool meeting_val_ = false;
    bool has_test_val_ = false;
    bool test_val_ = false;
    bool has_web_val_ = false;
    bool web_val_ = false;
    bool default_val_;
  };

  MeetingFeatureFlags() = default;
  MeetingFeatureFlags(MeetingFeatureFlags const&) = delete;
  MeetingFeatureFlags& operator=(MeetingFeatureFlags const&) = delete;

  // Forgets every flag's meeting value.
  void Reset();
  // "name=true" or "name=false" per flag, joined by "; ".
  std::string desc() const;
  // A serialised client::FeatureFlags with every flag's effective value.
  std::string ExportToProto() const;

 private:
  // Filled by the flags' constructors, so it is declared before them.
  std::vector<Flag*> flags_;

 public:
  // The meeting uses ratchet generations and the ratcheting key manager.
  Flag ratchet{flags_, "ratchet", false};
};

// The span of a key in the scheme `flags` pick, the legacy one without any.
inline KeySpan keySpanOf(const MeetingFeatureFlags* flags) {
  return keySpanOf(flags != nullptr && flags->ratchet);
}

}  // namespace jexobase
