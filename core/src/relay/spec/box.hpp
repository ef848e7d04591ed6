// An owning pointer with value semantics: copying a Box copies what it holds.
// Records that nest themselves (a datagram layer over a datagram layer) hold
// their inner record through one, so that a copy of the outer record is a
// full, independent copy of the whole chain.
#pragma once

#include <memory>
#include <utility>

namespace zorvik {

template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  Box(const Box& other) : p_(std::make_unique<T>(*other.p_)) {}
  Box(Box&& other) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) p_ = std::make_unique<T>(*other.p_);
    return *this;
  }
  Box& operator=(Box&& other) noexcept = default;
  ~Box() = default;

  // A moved-from Box holds nothing; everything else always holds a value.
  T& operator*() noexcept { return *p_; }
  const T& operator*() const noexcept { return *p_; }
  T* operator->() noexcept { return p_.get(); }
  const T* operator->() const noexcept { return p_.get(); }
  const T* get() const noexcept { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace zorvik
