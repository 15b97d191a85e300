#include "meeting/feature_flags.h"

#include <utility>

#include "client/meeting.pb.h"
#include "core/proto_serialize.h"

namespace jexobase {

MeetingFeatureFlags::Flag::Flag(std::vector<Flag*>& owner_list, std::string name,
                                bool default_value)
    : name_(std::move(name)), default_val_(default_value) {
  owner_list.push_back(this);
}

MeetingFeatureFlags::Flag::operator bool() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (has_meeting_val_) {
    return meeting_val_;
  }
  if (has_test_val_) {
    return test_val_;
  }
  if (has_web_val_) {
    return web_val_;
  }
  return default_val_;
}

void MeetingFeatureFlags::Flag::setWebVal(bool value) {
  std::lock_guard<std::mutex> lock(mutex_);
  web_val_ = value;
  has_web_val_ = true;
}

void MeetingFeatureFlags::Flag::setMeetingVal(bool value) {
  std::lock_guard<std::mutex> lock(mutex_);
  meeting_val_ = value;
  has_meeting_val_ = true;
}

void MeetingFeatureFlags::Flag::setForTest(bool value) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_val_ = value;
  test_val_ = value;
  has_test_val_ = true;
  meeting_val_ = value;
  has_meeting_val_ = true;
}

void MeetingFeatureFlags::Flag::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  has_meeting_val_ = false;
}

void MeetingFeatureFlags::Reset() {
  for (Flag* flag : flags_) {
    flag->reset();
  }
}

std::string MeetingFeatureFlags::desc() const {
  std::string out;
  for (Flag const* flag : flags_) {
    if (!out.empty()) {
      out += "; ";
    }
    out += flag->name() + "=" + (static_cast<bool>(*flag) ? "true" : "false");
  }
  return out;
}

std::string MeetingFeatureFlags::ExportToProto() const {
  ::client::FeatureFlags message;
  for (Flag const* flag : flags_) {
    (*message.mutable_flags())[flag->name()] = static_cast<bool>(*flag);
  }
  return protoSerializeToString(message);
}

}  // namespace jexobase
