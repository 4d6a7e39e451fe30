#pragma once

#include <qel/base/os/Mutex.h>

// What the child of fork() inherits of the library's locks. fork() copies every mutex as it is,
// and one that another thread of the parent held at that moment stays held for ever in the
// child, whose only thread is the one that forked: the child's first record would wait on it.
//
// A guarded mutex is taken by the forking thread just before fork() (pthread_atfork's prepare),
// so no other thread holds it across the fork and what it guards is whole on both sides. The
// parent then gives it back; so does the child, whose thread first takes the mutex over (its
// thread id is not the forking thread's), and holds it afterwards as often as the forking
// thread itself did before the fork.
//
// The forking thread takes the guarded mutexes rank by rank, within a rank in the order they
// were guarded, so the ranks must follow the order in which the library nests its locks: a
// thread that holds a mutex of a later rank and then waits for one of an earlier rank would
// keep the fork (and itself) waiting for ever. Nothing is taken or given back with a rank's
// mutexes but what is guarded here; all of the library's fork handling that takes locks goes
// through this one list, since separate pthread_atfork handlers run in an order nobody chose.
//
// guardAcrossFork/unguardAcrossFork/onFork take the list's own lock: never call them while
// holding a guarded mutex, and unguard a mutex before it is destroyed.
namespace qel::base::os {

enum class ForkRank {
    Monitor,   // KPI monitors: they log while holding their mutex
    Registry,  // "LogMutex": the registry, its tables and the message-logger slots
    Startup,   // the startup logger: flushed under LogMutex, forwards into the real logger
    Logger,    // message loggers (daemon, libdlt): called under LogMutex and the startup logger
    Queue,     // content queues: written into by the stream logger
    Stream,    // streams and their registries: written under a queue's mutex
    Echo,      // the echo mutex: limiter decisions and echo lines, taken after all of the above
    Leaf,      // mutexes under which no other lock is taken
};

// Holds `mutex` across every fork() from now on.
void guardAcrossFork(Mutex& mutex, ForkRank rank);
// Stops guarding `mutex` (waits for a fork in progress).
void unguardAcrossFork(Mutex& mutex);

// For locks that are not an os::Mutex, and for state the child must reset: `prepare` runs at
// the rank's place before fork() (it may take locks), `parent` and `child` after it, in the
// reverse order of the ranks. Any of the three may be null. Never removed.
void onFork(ForkRank rank, void (*prepare)(), void (*parent)(), void (*child)());

}  // namespace qel::base::os
