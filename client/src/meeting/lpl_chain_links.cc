/*
 * Allocates chain links in an arena and, as each is appended, records at which places its keyed
 * members equal those of the link appended before it. Links run from newest to oldest, so the one
 * before is the newer.
 */
#include "meeting/lpl_chain_links.h"

namespace jexobase::lpl {

bool sameKeyedMember(const client::LPLMember& a, const client::LPLMember& b) {
  return a.key_pack_hash() == b.key_pack_hash() &&
         a.profile().user_name() == b.profile().user_name() &&
         a.profile().flags() == b.profile().flags();
}

ChainLinks::ChainLinks() : arena_(std::make_unique<google::protobuf::Arena>()) {}

ChainLinks::~ChainLinks() = default;

client::LPLChainLink* ChainLinks::New() {
  return google::protobuf::Arena::CreateMessage<client::LPLChainLink>(arena_.get());
}

void ChainLinks::push_back(client::LPLChainLink* link) {
  // The first link gets a row too, left empty, so that same_places_[i] belongs to links_[i].
  std::vector<bool>& same = same_places_.emplace_back();
  if (!links_.empty()) {
    const auto& newer = links_.back()->state().keyed();
    const auto& keyed = link->state().keyed();
    same.resize(static_cast<std::size_t>(newer.size() < keyed.size() ? newer.size() : keyed.size()));
    for (std::size_t position = 0; position < same.size(); ++position) {
      const int at = static_cast<int>(position);
      same[position] = sameKeyedMember(keyed[at], newer[at]);
    }
  }
  links_.push_back(link);
}

}  // namespace jexobase::lpl
