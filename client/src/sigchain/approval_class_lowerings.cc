#include "sigchain/approval_class_lowerings.h"

#include <algorithm>
#include <cstdint>

namespace jexobase::user_sigchain {

void ApprovalClassLowerings::Append(std::uint64_t approval_class) {
  if (size_ == leaves()) {
    // Twice the leaves, the old ones copied and their minima made again:
    // constant cost per lowering, amortized.
    const std::size_t old_leaves = leaves();
    const std::size_t new_leaves = std::max<std::size_t>(1, 2 * old_leaves);
    std::vector<std::uint64_t> tree(2 * new_leaves, UINT64_MAX);
    std::copy_n(tree_.begin() + static_cast<std::ptrdiff_t>(old_leaves), size_,
                tree.begin() + static_cast<std::ptrdiff_t>(new_leaves));
    for (std::size_t i = new_leaves - 1; i > 0; --i) {
      tree[i] = std::min(tree[2 * i], tree[2 * i + 1]);
    }
    tree_.swap(tree);
  }
  set(size_++, approval_class);
}

void ApprovalClassLowerings::Truncate(std::size_t size) {
  while (size_ > size) set(--size_, UINT64_MAX);
}

std::uint64_t ApprovalClassLowerings::LowestFrom(std::size_t from) const {
  std::uint64_t lowest = UINT64_MAX;
  std::size_t left = from + leaves();
  std::size_t right = size_ + leaves();
  while (left < right) {
    if ((left & 1) != 0) lowest = std::min(lowest, tree_[left++]);
    if ((right & 1) != 0) lowest = std::min(lowest, tree_[--right]);
    left /= 2;
    right /= 2;
  }
  return lowest;
}

void ApprovalClassLowerings::set(std::size_t at, std::uint64_t approval_class) {
  std::size_t i = at + leaves();
  tree_[i] = approval_class;
  for (i /= 2; i > 0; i /= 2) tree_[i] = std::min(tree_[2 * i], tree_[2 * i + 1]);
}

}  // namespace jexobase::user_sigchain
