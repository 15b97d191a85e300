#pragma once

// The tasks through which the identity poster posts the user's signed
// identity token to a meeting's bulletin board and tells the meeting's host
// object how the attestation post ended. The post adds the version byte on
// the producer's thread and is dropped when it comes up after its meeting
// was shut down; the result is still delivered.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/identity_attestation_post_result.h"
#include "core/error_desc.h"
#include "core/error_or_result.h"
#include "runtime/meeting_task.h"

namespace jexobase {

class PostISTTask : public MeetingTask {
 public:
  PostISTTask(IJexoMeetingApp* app, MeetingDesc const& meeting_desc,
              MeetingParticipant const& participant, std::vector<uint8_t> const& token);
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "PostISTTask"; }

 private:
  std::vector<uint8_t> payload_;
};

class OnIdentityAttestationPostResultTask : public MeetingTask {
 public:
  OnIdentityAttestationPostResultTask(
      IJexoMeetingApp* app, MeetingDesc const& meeting_desc, MeetingParticipant const& participant,
      ErrorOrResult<IdentityAttestationPostResult, ErrorDesc> const& result);
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "OnIdentityAttestationPostResultTask"; }

 private:
  ErrorOrResult<IdentityAttestationPostResult, ErrorDesc> result_;
};

}  // namespace jexobase
