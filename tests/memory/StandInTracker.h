#pragma once

// Test hooks of the two stand-in memory trackers (never installed). The thread-record tracker
// (qel_test_thrmem) provides only thrmem_createAllocStatistic, which turns on the library's
// own per-thread statistics; the forwarding tracker (qel_test_memtracker) provides only the
// memtracker_* functions and counts the calls forwarded to it.

#include <cstddef>

#include <qel/base/memory/AllocStatistic.h>

#define QEL_STANDIN_EXPORT __attribute__((visibility("default")))

extern "C" {

// The statistic record handed to the calling thread, or null when it has none.
QEL_STANDIN_EXPORT qel::base::memory::AllocStatistic* standin_thrmem_current(void);
// Number of thread records created so far (failed creations excluded).
QEL_STANDIN_EXPORT unsigned standin_thrmem_created(void);
// Number of creation requests so far, failed ones included.
QEL_STANDIN_EXPORT unsigned standin_thrmem_requests(void);
// The next count creations fail.
QEL_STANDIN_EXPORT void standin_thrmem_fail_next(unsigned count);

enum StandInTrackerCall {
    kStandInMalloc,
    kStandInCalloc,
    kStandInRealloc,
    kStandInFree,
    kStandInCallKinds
};
// Calls of one kind forwarded to the forwarding tracker so far.
QEL_STANDIN_EXPORT unsigned long standin_memtracker_calls(int kind);
}
