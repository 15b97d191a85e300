#pragma once

// The lowerings of a user chain's approval classes, in the order the links
// made them. An approval by a device of class q gives every device whose
// class is above q the class q: each lowering takes the minimum of a
// device's class and q. Written into every entry it changes, a server that
// adds n devices and has them approve in the reverse order made n squared
// entry writes. Kept as a list instead, a device's class is the minimum of
// the class its entry records and of every lowering made since that class
// was written, found in time logarithmic in the list's length.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace jexobase::user_sigchain {

class ApprovalClassLowerings {
 public:
  // One more lowering, to `approval_class`.
  void Append(std::uint64_t approval_class);
  // Keeps only the first `size` lowerings.
  void Truncate(std::size_t size);
  std::size_t size() const { return size_; }
  // The lowest class of the lowerings from the one at `from` on; UINT64_MAX
  // when there are none.
  std::uint64_t LowestFrom(std::size_t from) const;

 private:
  void set(std::size_t at, std::uint64_t approval_class);

  std::size_t size_ = 0;
  // A tree of minima: the lowerings are the leaves, from index `leaves()`
  // on; unused leaves hold UINT64_MAX.
  std::vector<std::uint64_t> tree_;
  std::size_t leaves() const { return tree_.size() / 2; }
};

}  // namespace jexobase::user_sigchain
