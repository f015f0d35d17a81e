#pragma once
// A mutex that remembers a holder's failure. When an exception leaves a scope
// while a guard is held, the lock becomes poisoned and every later taker is told
// so instead of seeing a half-changed value.
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/result.hpp"

namespace nalvo {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

template <class T>
class PoisonMutex {
 public:
  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  class Guard {
   public:
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), uncaught_(o.uncaught_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > uncaught_) owner_->poisoned_ = true;
      owner_->m_.unlock();
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    // Marks the lock as poisoned, as a failing holder would.
    void poison() { owner_->poisoned_ = true; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner) : owner_(owner), uncaught_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    int uncaught_;
  };

  // Waits for the lock; fails with the poisoned-lock text when a previous
  // holder failed while holding it.
  Result<Guard> lock() {
    m_.lock();
    if (poisoned_) {
      m_.unlock();
      return err(kPoisonedLock);
    }
    return Guard(this);
  }

  bool is_poisoned() {
    std::lock_guard<std::mutex> g(m_);
    return poisoned_;
  }

 private:
  std::mutex m_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace nalvo
