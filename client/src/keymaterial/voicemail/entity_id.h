#pragma once

#include <utility>

#include "voicemail_proto/voicemail_entity_id.pb.h"

namespace jexobase::voicemail {

// The entity a voicemail key belongs to.
class EntityID {
 public:
  explicit EntityID(voicemail_proto::VoicemailEntityID id) : id_(std::move(id)) {}

  const voicemail_proto::VoicemailEntityID& to_proto() const { return id_; }

 private:
  voicemail_proto::VoicemailEntityID id_;
};

}  // namespace jexobase::voicemail
