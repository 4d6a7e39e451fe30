/*
 * Checks that the thread owning the mutex can lock it again, and that timed attempts from another
 * thread fail until the owner lets go.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <qel/base/os/Mutex.h>

using qel::base::os::Mutex;
using qel::base::os::ScopedLock;

TEST(Mutex, IsRecursiveAndTimedLockSucceedsForTheOwner) {
    Mutex m("test");
    EXPECT_EQ(m.name(), "test");
    ScopedLock outer(m);
    ScopedLock inner(m);
    EXPECT_TRUE(m.timedLock(0));
    // Undoes the timed lock only; the scoped locks release their own levels.
    m.unlock();
}

TEST(Mutex, TimedLockFailsWhileAnotherThreadHoldsIt) {
    Mutex m("held");
    std::atomic<bool> locked{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        ScopedLock lock(m);
        // Set once the lock is held, so the attempts below cannot get the mutex first.
        locked = true;
        while (!release)
            std::this_thread::yield();
    });
    while (!locked)
        std::this_thread::yield();
    EXPECT_FALSE(m.timedLock(0));
    EXPECT_FALSE(m.timedLock(20));
    release = true;
    holder.join();
    EXPECT_TRUE(m.timedLock(1500));  // deadline arithmetic with a seconds carry
    m.unlock();
}
