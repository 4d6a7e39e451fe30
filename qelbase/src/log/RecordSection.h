#pragma once

#include <chrono>
#include <string>

#include <boost/shared_ptr.hpp>

#include <qel/base/log/DltTender.pb.h>

#include "os/ReadSection.h"

namespace qel::base::log {

// Lifetime of the objects the record path reads without a lock or a reference count (the
// installed registry, the active message logger, the identity strings, the streams behind the
// queue): every record runs inside a RecordSection, a read section of os/ReadSection.h.
//
// Writers: an object the record path may be reading is first unpublished (its pointer replaced
// under "LogMutex"), then handed to retireAfterRecords(), which destroys it once every record
// that was running when it was unpublished has ended. When records do not end within the bound
// (a callback that blocks), the object is kept and released by a later retirement or at exit
// instead of waiting for ever; so nothing grows with the number of start operations while
// records keep flowing.

// What the thread's current record uses, reused so that a text record allocates nothing in
// steady state. A record logged from inside a message logger (re-entry on the same thread)
// finds it busy and takes its own.
struct RecordScratch {
    unsigned long threadId = 0;  // pthread_self() of the owner
    bool busy = false;
    std::string text;
    std::string note;
    NDltTender::DltTender tender;
};

namespace detail {
// __thread: a plain pointer, accessed directly (no thread_local wrapper) from every unit.
extern __thread RecordScratch* t_RecordScratch
    __attribute__((tls_model("initial-exec"), visibility("hidden")));
RecordScratch* createRecordScratch();
}  // namespace detail

class RecordSection {
public:
    RecordSection() = default;
    RecordSection(const RecordSection&) = delete;
    RecordSection& operator=(const RecordSection&) = delete;

    // The calling thread's scratch; null while the thread ends (its scratch is gone then).
    static RecordScratch* scratch() {
        RecordScratch* scratch = detail::t_RecordScratch;
        return __builtin_expect(scratch != nullptr, 1) ? scratch : detail::createRecordScratch();
    }

    // Whether the calling thread is inside a record now.
    static bool active() { return os::insideReadSection(); }

private:
    os::ReadSection m_Section;
};

// Waits until every record that is running now has ended; false when that did not happen
// within `timeout`, and at once when the calling thread is itself inside a record (it may hold
// what is being retired further up its stack).
bool waitForRecordsInFlight(std::chrono::milliseconds timeout);

// Destroys `object` (drops this reference) once no record that may have read it runs any more;
// see above. The caller has unpublished it already and holds no lock.
void retireAfterRecords(boost::shared_ptr<void> object);

// Releases what earlier retirements had to keep, waiting at most `timeout`; true when nothing is
// kept any more. Called at exit.
bool releaseRetired(std::chrono::milliseconds timeout);

}  // namespace qel::base::log
