#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <typeinfo>

namespace jexobase {

// An exception that makes a copy of itself, of its own class, sharing no
// storage with it but what it holds through std::shared_ptr. A stored
// exception that threads other than its maker's read is handed to each as a
// copy of its own (OwnCopyOf): the count that frees an exception object held
// by std::exception_ptr lives in the C++ runtime, so whichever thread drops
// it last frees it unordered, for the thread sanitizer, after another
// thread's last look at it; a copy of one's own is freed where it was read.
class OwnCopyable {
 public:
  virtual ~OwnCopyable() = default;
  // The copy; null when the exception's class did not give itself one and
  // its base's copy would cut it down to that base.
  virtual std::exception_ptr OwnCopy() const = 0;

 protected:
  OwnCopyable() = default;
  OwnCopyable(const OwnCopyable&) = default;
  OwnCopyable& operator=(const OwnCopyable&) = default;
};

namespace own_copy_detail {

// The first copyable class over a standard exception. Its copies take the
// text into storage of their own, where the standard class's would share it
// through a count of the runtime's.
template <typename Standard>
class CopyableOver : public Standard, public OwnCopyable {
 public:
  using Standard::Standard;
  CopyableOver(const CopyableOver& other) : Standard(std::string(other.what())) {}
  CopyableOver& operator=(const CopyableOver&) = default;
  ~CopyableOver() override = default;
};

template <typename Base>
using CopyableBase =
    std::conditional_t<std::is_base_of_v<OwnCopyable, Base>, Base, CopyableOver<Base>>;

}  // namespace own_copy_detail

// The base of exception class E, in place of its own base Base (a standard
// exception class, OwnCopyable itself, or a class with its own copy):
// gives E its OwnCopy and takes Base's constructors.
template <typename E, typename Base>
class WithOwnCopy : public own_copy_detail::CopyableBase<Base> {
  using Copyable = own_copy_detail::CopyableBase<Base>;

 public:
  using Copyable::Copyable;

  std::exception_ptr OwnCopy() const override {
    if (typeid(*this) != typeid(E)) return nullptr;
    return std::make_exception_ptr(static_cast<const E&>(*this));
  }
};

// What a reader on another thread is handed of `error`: a copy of its own
// when the exception makes one, else `error` itself.
std::exception_ptr OwnCopyOf(const std::exception_ptr& error);

}  // namespace jexobase
