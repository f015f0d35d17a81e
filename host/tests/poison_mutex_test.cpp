/*
 * Pins down when a lock turns poisoned: an exception thrown while the guard is held does it, an
 * unwinding already under way when the lock is taken does not.
 */
#include "platform/poison_mutex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

TEST(PoisonMutex, AFailingHolderPoisonsTheLock) {
  nalvo::PoisonMutex<int> m(1);
  {
    auto g = m.lock();
    ASSERT_TRUE(g.ok());
    **g = 2;
  }
  EXPECT_FALSE(m.is_poisoned());
  try {
    auto g = m.lock();
    throw std::runtime_error("boom");
  } catch (const std::exception&) {
  }
  auto again = m.lock();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
}

TEST(PoisonMutex, AnExceptionThatStartedBeforeTheLockDoesNotPoisonIt) {
  nalvo::PoisonMutex<int> m;
  struct Cleanup {
    nalvo::PoisonMutex<int>& m;
    ~Cleanup() {
      auto g = m.lock();  // taken while an exception is already unwinding
    }
  };
  try {
    // The throw below destroys c, whose destructor locks and unlocks while that exception is in
    // flight.
    Cleanup c{m};
    throw 1;
  } catch (int) {
  }
  EXPECT_FALSE(m.is_poisoned());
}
