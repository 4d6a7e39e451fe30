#pragma once

#include <stdint.h>

namespace qel::base::os {

// Lets threads use shared objects without a lock or a shared counter, and lets the one who
// replaces such an object know when the old one is no longer in use.
//
// A thread marks the time it may hold pointers to shared objects with a ReadSection. Sections
// nest, cost one locked instruction on the thread's own cache line when the outermost one
// begins and one plain store when it ends, and touch nothing that other threads write.
//
// A writer first makes the old object unreachable (publishes the new pointer with a
// sequentially consistent store), then asks for a grace period: once it is over, every thread
// that could have read the old pointer has left the section it read it in, and the old object
// may be released. Reads of published pointers inside a section must be sequentially consistent
// loads (a plain load on x86 and ARMv8).
//
// Thread safety: everything may be called from any thread. A thread that ends while inside a
// section, or that logs while its thread-local storage is being destroyed, is still accounted
// for. In the child of fork() only the forking thread is left, so the other threads' sections
// are forgotten there.
class ReadSection {
public:
    ReadSection();
    ~ReadSection();
    ReadSection(const ReadSection&) = delete;
    ReadSection& operator=(const ReadSection&) = delete;
};

// Starts a grace period and returns its ticket.
uint64_t startGracePeriod();
// True when every thread that was inside a section when the ticket was taken has left it.
bool gracePeriodOver(uint64_t ticket);
// The same, leaving out the calling thread's own section (for a caller that knows it holds
// nothing of what the ticket guards).
bool gracePeriodOverForOthers(uint64_t ticket);
// Starts a grace period and waits until it is over, except for the calling thread's own
// section: a thread that replaces an object while inside a section cannot wait for itself.
void waitForReaders();
// True while the calling thread is inside a section.
bool insideReadSection();

}  // namespace qel::base::os
