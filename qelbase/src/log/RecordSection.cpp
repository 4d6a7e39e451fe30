#include "log/RecordSection.h"

#include <pthread.h>

#include <thread>
#include <vector>

#include <qel/base/os/Mutex.h>

#include "os/ForkSafety.h"

namespace qel::base::log {

namespace detail {

__thread RecordScratch* t_RecordScratch = nullptr;

}  // namespace detail

namespace {

// Set once the thread's scratch is gone: records logged by destructors that run after it (the
// main thread's static objects at exit) take strings of their own.
thread_local bool t_ScratchReleased = false;

struct ScratchRelease {
    RecordScratch* scratch = nullptr;
    ~ScratchRelease() {
        t_ScratchReleased = true;
        detail::t_RecordScratch = nullptr;
        delete scratch;
    }
};
thread_local ScratchRelease t_ScratchRelease;

// Objects whose records had not ended when they were retired, with the mutex that guards them.
struct Kept {
    os::Mutex mutex{"RetiredObjects"};
    std::vector<boost::shared_ptr<void> > objects;
};

Kept& kept() {
    // Never destroyed: a retirement may happen while static objects are destroyed at exit.
    static Kept* const instance = [] {
        auto* created = new Kept;
        os::guardAcrossFork(created->mutex, os::ForkRank::Leaf);
        return created;
    }();
    return *instance;
}

constexpr std::chrono::milliseconds kRetireWait{200};

}  // namespace

RecordScratch* detail::createRecordScratch() {
    if (t_ScratchReleased)
        return nullptr;
    auto* scratch = new RecordScratch;
    // A forked child's only thread keeps the scratch and the id of the thread that forked.
    scratch->threadId = static_cast<unsigned long>(pthread_self());
    t_ScratchRelease.scratch = scratch;
    t_RecordScratch = scratch;
    return scratch;
}

bool waitForRecordsInFlight(std::chrono::milliseconds timeout) {
    if (RecordSection::active())
        return false;
    const uint64_t ticket = os::startGracePeriod();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (unsigned int looks = 0; !os::gracePeriodOver(ticket); ++looks) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (looks < 64)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

namespace {

size_t keptCount() {
    Kept& store = kept();
    os::ScopedLock lock(store.mutex);
    return store.objects.size();
}

// Takes the first `count` kept objects, the ones that were kept before a wait began.
std::vector<boost::shared_ptr<void> > takeKept(size_t count) {
    Kept& store = kept();
    os::ScopedLock lock(store.mutex);
    std::vector<boost::shared_ptr<void> > taken(
        std::make_move_iterator(store.objects.begin()),
        std::make_move_iterator(store.objects.begin() + static_cast<std::ptrdiff_t>(count)));
    store.objects.erase(store.objects.begin(),
                        store.objects.begin() + static_cast<std::ptrdiff_t>(count));
    return taken;
}

}  // namespace

void retireAfterRecords(boost::shared_ptr<void> object) {
    const size_t before = keptCount();
    std::vector<boost::shared_ptr<void> > release;
    if (waitForRecordsInFlight(kRetireWait)) {
        release = takeKept(before);
    } else if (object) {
        Kept& store = kept();
        os::ScopedLock lock(store.mutex);
        store.objects.push_back(std::move(object));
    }
    // Destructors run here, outside every lock: they may log.
    release.clear();
    object.reset();
}

bool releaseRetired(std::chrono::milliseconds timeout) {
    const size_t before = keptCount();
    if (before == 0)
        return true;
    if (!waitForRecordsInFlight(timeout))
        return false;
    takeKept(before).clear();
    return keptCount() == 0;
}

}  // namespace qel::base::log
