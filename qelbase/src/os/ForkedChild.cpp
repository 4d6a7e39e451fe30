#include "os/ForkedChild.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace qel::base::os {

namespace {

// Counts the forks this process descends from (0 in the process that loaded the library).
std::atomic<unsigned int> g_Forks{0};

void countFork() {
    g_Forks.fetch_add(1, std::memory_order_relaxed);
}

unsigned int forks() {
    static const int handler = pthread_atfork(nullptr, nullptr, &countFork);
    (void)handler;
    return g_Forks.load(std::memory_order_relaxed);
}

struct Kept {
    std::mutex mutex;
    std::vector<boost::shared_ptr<void>> objects;
};

}  // namespace

OwningProcess::OwningProcess() : m_Generation(forks()) {}

bool OwningProcess::isChild() const {
    return g_Forks.load(std::memory_order_relaxed) != m_Generation;
}

void keepForever(boost::shared_ptr<void> object) {
    // Never destroyed: what it holds must outlive the process's static objects as well.
    static Kept* const kept = new Kept;
    std::lock_guard<std::mutex> lock(kept->mutex);
    kept->objects.push_back(std::move(object));
}

}  // namespace qel::base::os
