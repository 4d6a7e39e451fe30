#include "os/ForkSafety.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace qel::base::os {

// Reaches into Mutex (a friend): the child takes over the mutexes the forking thread took.
class ForkGuards {
public:
    enum State { kFree, kFilling, kActive };

    // One guarded mutex or set of handlers. Never freed: a free one is used again, so the list
    // does not grow with objects that come and go.
    struct Guard {
        std::atomic<int> state{kFilling};
        ForkRank rank = ForkRank::Leaf;
        uint64_t order = 0;
        Mutex* mutex = nullptr;
        void (*prepare)() = nullptr;
        void (*parent)() = nullptr;
        void (*child)() = nullptr;
        Guard* next = nullptr;
    };

    // Adding takes no lock, so that a mutex can be guarded wherever it is first made, even
    // under another guarded mutex while a fork is being prepared.
    static void add(ForkRank rank, Mutex* mutex, void (*prepare)(), void (*parent)(),
                    void (*child)()) {
        static const int registered = pthread_atfork(&prepareAll, &parentAll, &childAll);
        (void)registered;
        Guard* guard = claimFree();
        guard->rank = rank;
        guard->mutex = mutex;
        guard->prepare = prepare;
        guard->parent = parent;
        guard->child = child;
        guard->order = s_Order.fetch_add(1, std::memory_order_relaxed);
        guard->state.store(kActive, std::memory_order_release);
    }

    static void remove(Mutex* mutex) {
        std::lock_guard<std::mutex> lock(forking());
        for (Guard* g = s_Guards.load(std::memory_order_acquire); g != nullptr; g = g->next) {
            if (g->state.load(std::memory_order_acquire) == kActive && g->mutex == mutex) {
                g->mutex = nullptr;
                g->state.store(kFree, std::memory_order_release);
                return;
            }
        }
    }

private:
    static Guard* claimFree() {
        for (Guard* g = s_Guards.load(std::memory_order_acquire); g != nullptr; g = g->next) {
            int free = kFree;
            if (g->state.compare_exchange_strong(free, kFilling, std::memory_order_acq_rel))
                return g;
        }
        Guard* guard = new Guard;
        Guard* head = s_Guards.load(std::memory_order_relaxed);
        do {
            guard->next = head;
        } while (!s_Guards.compare_exchange_weak(head, guard, std::memory_order_acq_rel));
        return guard;
    }

    // Held from the prepare to the parent's or child's handler: no guard is removed (and its
    // mutex destroyed) meanwhile.
    static std::mutex& forking() {
        static std::mutex* const mutex = new std::mutex;
        return *mutex;
    }

    // The guards taken for the fork in progress, in the order they were taken.
    static std::vector<Guard*>& taken() {
        static std::vector<Guard*>* const list = new std::vector<Guard*>;
        return *list;
    }

    static void prepareAll() {
        forking().lock();
        std::vector<Guard*>& list = taken();
        list.clear();
        for (Guard* g = s_Guards.load(std::memory_order_acquire); g != nullptr; g = g->next) {
            if (g->state.load(std::memory_order_acquire) == kActive)
                list.push_back(g);
        }
        std::sort(list.begin(), list.end(), [](const Guard* a, const Guard* b) {
            return a->rank != b->rank ? a->rank < b->rank : a->order < b->order;
        });
        for (Guard* g : list) {
            if (g->mutex != nullptr) {
                g->mutex->lock();
            } else if (g->prepare != nullptr) {
                g->prepare();
            }
        }
    }

    static void parentAll() {
        std::vector<Guard*>& list = taken();
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            Guard* g = *it;
            if (g->mutex != nullptr)
                g->mutex->unlock();
            else if (g->parent != nullptr)
                g->parent();
        }
        list.clear();
        forking().unlock();
    }

    static void childAll() {
        std::vector<Guard*>& list = taken();
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            Guard* g = *it;
            if (g->mutex != nullptr) {
                adopt(*g->mutex);
                g->mutex->unlock();
            } else if (g->child != nullptr) {
                g->child();
            }
        }
        list.clear();
        // A plain mutex checks no owner: the child's thread can give it back.
        forking().unlock();
    }

    // The child's thread has a thread id of its own, so a recursive mutex that its forking
    // thread holds is not its own: it takes the mutex over, to give it back as the parent does
    // (as often as the forking thread held it, it still holds it).
    static void adopt(Mutex& mutex) {
#if defined(__GLIBC__)
        mutex.m_Mutex.__data.__owner = static_cast<int>(::syscall(SYS_gettid));
#else
        (void)mutex;
#endif
    }

    static std::atomic<Guard*> s_Guards;
    static std::atomic<uint64_t> s_Order;
};

// Constant-initialised: usable by the static initialisers of every unit.
std::atomic<ForkGuards::Guard*> ForkGuards::s_Guards{nullptr};
std::atomic<uint64_t> ForkGuards::s_Order{0};

void guardAcrossFork(Mutex& mutex, ForkRank rank) {
    ForkGuards::add(rank, &mutex, nullptr, nullptr, nullptr);
}

void unguardAcrossFork(Mutex& mutex) {
    ForkGuards::remove(&mutex);
}

void onFork(ForkRank rank, void (*prepare)(), void (*parent)(), void (*child)()) {
    ForkGuards::add(rank, nullptr, prepare, parent, child);
}

}  // namespace qel::base::os
