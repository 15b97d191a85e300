#pragma once

// The access ranges of a user chain's per-user-key generations: the latest
// device seqno that may read each. An approval sets every generation its
// signer could read, those readable up to the signer's seqno or beyond, to
// one new value. Written into every generation it changes, a server that
// adds n devices, each bringing a generation, with an approval between the
// adds, made n squared writes. Kept instead as groups of the generations
// that share a value, an approval merges the groups at or above its
// signer's seqno into one: each group is merged once, so an approval costs,
// amortized, time logarithmic in the number of generations, however many
// it changes.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace jexobase::user_sigchain {

class PukAccessGroups {
 public:
  // One more generation, readable up to `access`.
  void Append(std::uint64_t access);
  // Every generation readable up to `lowest` or beyond becomes readable up
  // to `to`.
  void Widen(std::uint64_t lowest, std::uint64_t to);
  // The access range of the generation at `index`.
  std::uint64_t Access(int index) const;
  std::size_t size() const { return nodes_.size(); }
  // Whether an approval changed a range since `Written`.
  bool Pending() const { return pending_; }
  void Written() { pending_ = false; }

  // A link's changes begin; `UndoLink` puts the groups back as they were,
  // generations appended since taken off, or `EndLink` keeps them.
  void BeginLink();
  void EndLink();
  void UndoLink();

 private:
  // A generation, in a tree of its group; the root holds the group's
  // value and size.
  struct Node {
    int parent;
    int size;
    std::uint64_t access;
  };
  // What a link changed, to put it back.
  struct Undo {
    std::size_t size = 0;
    bool pending = false;
    std::vector<std::pair<int, Node>> nodes;
    std::vector<std::pair<std::uint64_t, std::optional<int>>> groups;
  };

  int root(int index) const;
  // The group of `a` and that of `b`, roots both, as one; its root.
  int unite(int a, int b);
  void setNode(int index, Node node);
  void setGroup(std::uint64_t access, std::optional<int> root);

  // By union of size and no path compression: a look-up climbs at most
  // logarithmically many nodes, and writes nothing.
  std::vector<Node> nodes_;
  // The root of each group, by its value.
  std::map<std::uint64_t, int> groups_;
  bool pending_ = false;
  std::optional<Undo> undo_;
};

}  // namespace jexobase::user_sigchain
