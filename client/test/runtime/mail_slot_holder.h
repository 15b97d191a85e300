#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/context.h"
#include "core/host_gate.h"
#include "core/lifecycle.h"
#include "runtime/manager.h"
#include "support/recording_jxmail_app.h"
#include "support/recording_voicemail_app.h"

namespace jexobase::testing {

// One object over the service's queue that takes the e-mail or voicemail
// app slot for a life: its app and its host gate, that of the life that
// contexts made in its calls name.
struct SlotHolder {
  Lifecycle life{[] {}, [] {}, [] {}};
  RecordingJxmailApp jxmail;
  RecordingVoicemailApp voicemail;
  std::shared_ptr<HostGate> gate = life.HostCalls();

  void Claim(Manager& queue, Context::SourceApplication src_app) {
    const bool claimed = src_app == Context::JB_JXMAIL
                             ? queue.ClaimJxmailApp(this, &jxmail, gate)
                             : queue.ClaimVoicemailApp(this, &voicemail, gate);
    ASSERT_TRUE(claimed);
  }
  // Its Uninit: the gate closes, then the slot is let go.
  void Go(Manager& queue, Context::SourceApplication src_app) {
    gate->Close();
    if (src_app == Context::JB_JXMAIL) {
      queue.ReleaseJxmailApp(this);
    } else {
      queue.ReleaseVoicemailApp(this);
    }
  }
  std::vector<ErrorDesc> Heard() const {
    std::vector<ErrorDesc> heard = jxmail.Errors();
    const std::vector<ErrorDesc> more = voicemail.Errors();
    heard.insert(heard.end(), more.begin(), more.end());
    return heard;
  }
  // How many device approvals its app was told of.
  std::size_t Approvals() const {
    return jxmail.log().Count("NotifyDeviceApproved") +
           voicemail.log().Count("NotifyDeviceApproved");
  }
};

}  // namespace jexobase::testing
