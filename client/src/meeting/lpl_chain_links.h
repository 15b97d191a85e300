#pragma once

#include <google/protobuf/arena.h>

#include <boost/iterator/indirect_iterator.hpp>
#include <cstddef>
#include <iterator>
#include <memory>
#include <vector>

#include "client/meeting.pb.h"

namespace jexobase::lpl {

// Whether two keyed members of a list would make the same entry: the same
// key pack and profile.
bool sameKeyedMember(const client::LPLMember& a, const client::LPLMember& b);

// The links of one chain walk, newest first. A walk over a long chain of
// large lists parses tens of thousands of small messages; they are made in
// one arena, which allocates them in a few blocks and frees them together,
// instead of one heap block each.
class ChainLinks {
 public:
  using value_type = client::LPLChainLink;
  using size_type = std::size_t;
  using const_iterator =
      boost::indirect_iterator<std::vector<client::LPLChainLink*>::const_iterator,
                               const client::LPLChainLink>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  ChainLinks();
  ChainLinks(ChainLinks&&) noexcept = default;
  ChainLinks& operator=(ChainLinks&&) noexcept = default;
  ~ChainLinks();

  // An empty link in the arena, not yet one of the links; it lives as long
  // as they do.
  client::LPLChainLink* New();
  // Appends a link made by New. Its keyed members are compared place by
  // place with those of the link appended before it while both were just
  // read: consecutive links mostly repeat the list, and the comparisons
  // made later over all links would read every member again.
  void push_back(client::LPLChainLink* link);

  size_type size() const { return links_.size(); }
  bool empty() const { return links_.empty(); }
  const client::LPLChainLink& operator[](size_type i) const { return *links_[i]; }
  const_iterator begin() const { return const_iterator(links_.begin()); }
  const_iterator end() const { return const_iterator(links_.end()); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

  // By place, whether link i's keyed member is the same (sameKeyedMember)
  // as link i - 1's at that place; as long as the shorter of the two lists,
  // and empty for the first link.
  const std::vector<bool>& samePlaces(size_type i) const { return same_places_[i]; }

 private:
  std::unique_ptr<google::protobuf::Arena> arena_;
  std::vector<client::LPLChainLink*> links_;
  std::vector<std::vector<bool>> same_places_;
};

}  // namespace jexobase::lpl
