#include "sigchain/puk_access_groups.h"

#include <iterator>
#include <stdexcept>
#include <utility>

#include "sigchain/map_entry_exchange.h"

namespace jexobase::user_sigchain {

void PukAccessGroups::Append(std::uint64_t access) {
  const int index = static_cast<int>(nodes_.size());
  nodes_.push_back({index, 1, access});
  const auto group = groups_.find(access);
  setGroup(access, group == groups_.end() ? index : unite(group->second, index));
}

void PukAccessGroups::Widen(std::uint64_t lowest, std::uint64_t to) {
  auto above = groups_.lower_bound(lowest);
  if (above == groups_.end() || (above->first == to && std::next(above) == groups_.end())) return;
  const auto existing = groups_.find(to);
  std::optional<int> merged;
  if (existing != groups_.end()) {
    merged = existing->second;
    setGroup(to, std::nullopt);
  }
  while ((above = groups_.lower_bound(lowest)) != groups_.end()) {
    const int group = above->second;
    setGroup(above->first, std::nullopt);
    merged = merged ? unite(*merged, group) : group;
  }
  Node root = nodes_[*merged];
  root.access = to;
  setNode(*merged, root);
  setGroup(to, merged);
  pending_ = true;
}

std::uint64_t PukAccessGroups::Access(int index) const { return nodes_.at(root(index)).access; }

void PukAccessGroups::BeginLink() {
  if (undo_) throw std::logic_error("a link begun during another");
  undo_ = Undo{};
  undo_->size = nodes_.size();
  undo_->pending = pending_;
}

void PukAccessGroups::EndLink() { undo_.reset(); }

void PukAccessGroups::UndoLink() {
  if (!undo_) return;
  Undo undo = std::move(*undo_);
  undo_.reset();
  for (auto it = undo.nodes.rbegin(); it != undo.nodes.rend(); ++it) {
    nodes_[it->first] = it->second;
  }
  for (auto it = undo.groups.rbegin(); it != undo.groups.rend(); ++it) {
    setGroup(it->first, it->second);
  }
  nodes_.resize(undo.size);
  pending_ = undo.pending;
}

int PukAccessGroups::root(int index) const {
  while (nodes_.at(index).parent != index) index = nodes_[index].parent;
  return index;
}

int PukAccessGroups::unite(int a, int b) {
  if (nodes_[a].size < nodes_[b].size) std::swap(a, b);
  Node into = nodes_[a];
  into.size += nodes_[b].size;
  Node under = nodes_[b];
  under.parent = a;
  setNode(a, into);
  setNode(b, under);
  return a;
}

void PukAccessGroups::setNode(int index, Node node) {
  if (undo_) undo_->nodes.emplace_back(index, nodes_[index]);
  nodes_[index] = node;
}

void PukAccessGroups::setGroup(std::uint64_t access, std::optional<int> root) {
  const std::optional<int> before = ExchangeMapEntry(groups_, access, root);
  if (undo_) undo_->groups.emplace_back(access, before);
}

}  // namespace jexobase::user_sigchain
