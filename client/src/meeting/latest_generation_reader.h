#pragma once

#include <cstdint>
#include <memory>

#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "core/labeling_logger.h"
#include "runtime/contextified.h"

namespace jexobase {

class IJexoMeetingApp;
class KeyNumbering;

// The leader's read of "mkg", the newest generation an earlier leader
// published, for numbering its next key past a step whose box never reached
// this device. Anybody can write it, so it moves the numbering on only as
// far as the boxes taken do, one key per box past the newest signed
// generation (KeyNumbering::Reaches): a key numbered further would leave a
// gap that the successor, numbering the same way, falls short of, and its
// take-over key would be one this device, following again, holds a later
// key than. And only until this device made a key of the lead it holds: a
// leader writes "mkg" only while it leads, so one that names a key this
// lead did not make after it made its own is no predecessor's, and
// numbering past it would make a key its successor, reading "mkg" carried
// back, numbers below.
class LatestGenerationReader : public Contextified, public LabelingLogger {
 public:
  // Neither `app` nor `numbering` is owned; both outlive the reader.
  LatestGenerationReader(GlobalContext* gctx, IJexoMeetingApp* app, const MeetingDesc& desc,
                         const MeetingParticipant& me, const KeyNumbering& numbering);

  // The generation "mkg" holds while `named` is the newest signed; 0 when
  // it holds none or one TakeLatestGeneration refuses, and once this lead
  // made a key. A failed read throws: the operation that needed it fails
  // and is tried again.
  std::uint32_t WithinReach(const std::shared_ptr<Context>& ctx, std::uint32_t named);

 private:
  IJexoMeetingApp* const app_;
  const MeetingDesc desc_;
  const MeetingParticipant me_;
  const KeyNumbering& numbering_;
};

}  // namespace jexobase
