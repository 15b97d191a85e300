#pragma once

#include <utility>
#include <vector>

#include "keymaterial/voicemail/entity_id.h"
#include "keymaterial/voicemail/seed.h"

namespace jexobase::voicemail {

// A voicemail recipient as only the recipient holds it: one seed slot per
// key generation, oldest first.
class EntityWithSecrets {
 public:
  EntityWithSecrets(EntityID id, std::vector<Seed> seeds)
      : id_(std::move(id)), seeds_(std::move(seeds)) {}

  const EntityID& get_entity_id() const { return id_; }
  const std::vector<Seed>& get_seeds() const { return seeds_; }

 private:
  EntityID id_;
  std::vector<Seed> seeds_;
};

}  // namespace jexobase::voicemail
