// KZ_Relaxed<T>: a value with one writer that other threads may read at any
// time (status lines, the stop sequence). Every access is a relaxed atomic,
// so a reader may see a value one step behind but never a torn one.
#ifndef ZORVA_BASE_RELAXED_H
#define ZORVA_BASE_RELAXED_H

#include <atomic>

template <typename T>
class KZ_Relaxed {
 public:
  constexpr KZ_Relaxed(T value = T()) : value_(value) {}  // NOLINT: implicit by design
  KZ_Relaxed(const KZ_Relaxed&) = delete;
  // Copies the value (a record's part reset as a whole); like every store,
  // only the single writer does it.
  KZ_Relaxed& operator=(const KZ_Relaxed& other) {
    value_.store(other.get(), std::memory_order_relaxed);
    return *this;
  }

  operator T() const { return value_.load(std::memory_order_relaxed); }
  T get() const { return value_.load(std::memory_order_relaxed); }
  KZ_Relaxed& operator=(T value) {
    value_.store(value, std::memory_order_relaxed);
    return *this;
  }
  // Only the single writer changes the value, so load-then-store is enough.
  KZ_Relaxed& operator+=(T delta) {
    value_.store(static_cast<T>(get() + delta), std::memory_order_relaxed);
    return *this;
  }
  T operator++() {
    T next = static_cast<T>(get() + 1);
    value_.store(next, std::memory_order_relaxed);
    return next;
  }

 private:
  std::atomic<T> value_;
};

#endif
