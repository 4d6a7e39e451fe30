// An application on the "genivi" output, run by LibdltPeerTest in a process of its own for each
// scenario (libdlt keeps process-wide state and threads). It finds the test's dlt-daemon
// through DLT_PIPE_DIR.
//
//     libdlt_peer_app SCENARIO [STOP_FILE]
//
// Scenarios:
//   levels    texts at every level through two contexts, one small and one fragmented protobuf
//             record, then flush
//   startup   records written by a static initialiser before any output (LIBDLT_PEER_EARLY
//             set), replayed when the output starts, then one record after the start
//   masks     contexts that enable DEBUG and VERBOSE after their registration (setMask,
//             loadDefinitions, a second context of the same name), a record at each level
//   external  EnableExternalDltConfiguration on: an error, a debug and a verbose record every
//             20 ms through a context with the default mask (no VERBOSE)
//   internal  the same with it off
//   announce  external configuration: once the daemon's levels have reached the contexts, 20
//             new contexts with one record each
//   many N [STOP_FILE]  N contexts with one record each
//   plain N   the same through plain libdlt calls, for comparison
//   overflow  2000 records while the daemon is down (the test starts it, then creates
//             STOP_FILE.go), flush, a last record "overflow done"
//   fork      two threads log while the program forks 8 children, each of which logs a record,
//             flushes and ends (_exit or exit, alternately); "child N lost L flushed B" each
//   exit      3000 records and a return from main without waiting (the test stalls the daemon)
//   flush     3000 records, flush(), then _exit without libdlt's exit handler
//   late      a record from a static destructor that runs after libdlt shut down
//
// With STOP_FILE the program keeps its registrations until that file exists (so the test can
// query the daemon), logging on in the scenarios that log periodically. A program that ends
// while the daemon still has to answer its registrations makes the daemon stop reading the rest
// of what it has already received (it fails to write to the gone program and leaves the rest of
// its buffer for the next read), so the scenarios that register late wait for the stop file.
// Standard output gets "id NAME ID" per context and "lost N flushed B pending P".
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <dlt/dlt.h>
#include <boost/make_shared.hpp>

#include <qel/base/log/Context.h>
#include <qel/base/log/DltLibraryLogger.h>
#include <qel/base/log/Logger.h>

#include "PeerMessages.h"

using namespace qel::base::log;

namespace {

const char* const APP = "LPER";
// Output mask: register with DLT (0x400), no echo.
constexpr unsigned int kOutput = 0xC0F;
// Context mask: every level, registered with DLT, no echo.
constexpr unsigned int kMask = 0xC1F;
// Context mask: WARN, ERROR, FATAL, registered with DLT.
constexpr unsigned int kWarnMask = 0xC0E;

boost::shared_ptr<DltLibraryLogger> g_Logger;

void startGenivi(bool external) {
    Logger::create(APP, "libdlt peer", "LPE5", nullptr, kOutput, 1024, 100, true, external);
    g_Logger = boost::make_shared<DltLibraryLogger>(APP, "libdlt peer");
    Logger::startAnyLogger(g_Logger);
    Logger::finishInit();
}

void printId(const Context& context) {
    printf("id %s %s\n", context.getAnchor()->m_Name.c_str(), context.getAnchor()->m_Id.c_str());
    fflush(stdout);
}

void report(bool flushed) {
    printf("lost %u flushed %d pending %u\n", g_Logger->lostMessages(), flushed ? 1 : 0,
           g_Logger->pendingBytes());
    fflush(stdout);
}

bool stopRequested(const char* stopFile) {
    return stopFile == nullptr || ::access(stopFile, F_OK) == 0;
}

void waitForStop(const char* stopFile) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stopRequested(stopFile) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Written before main, while no output exists: the startup logger keeps them. The first record
// of this program is a text, the first record of the second context a protobuf record.
struct BeforeMain {
    BeforeMain()
        : text("peer::EarlyText", kMask, nullptr), proto("peer::EarlyProto", kMask, nullptr) {
        text.fatal("early fatal %d", 1);
        proto.warn(qel::test::peerLookup(40, 1));
        text.error("early error %d", 2);
        text.warn("early warn %d", 3);
        text.debug("early debug %d", 4);
        text.verbose("early verbose %d", 5);
        proto.debug("early proto text %d", 6);
    }
    ContextStandard text;
    ContextStandard proto;
};

// The startup scenario's records, written by a static initialiser (the scenario is not known
// yet at that time, so the test asks for them through the environment).
BeforeMain* const g_Early = ::getenv("LIBDLT_PEER_EARLY") ? new BeforeMain() : nullptr;

// Built before main, so destroyed after libdlt's own exit handler has freed the library.
struct LateAtExit {
    LateAtExit() : context("peer::Late", kMask, nullptr) { context.error("constructed"); }
    ~LateAtExit() { context.error("late record"); }
    ContextStandard context;
};

int levels(const char* stopFile) {
    startGenivi(false);
    ContextStandard first("peer::First", kMask, nullptr);
    ContextStandard second("peer::Second", kMask, nullptr);
    first.fatal("fatal %d", 1);
    second.error("error %s", "two");
    first.warn("warn %u", 3u);
    second.debug("debug %d", 4);
    first.verbose("verbose %d", 5);
    second.warn(qel::test::peerLookup(20, 2));
    first.debug(qel::test::peerLookup(2500, 3));
    printId(first);
    printId(second);
    report(g_Logger->flush(10000));
    waitForStop(stopFile);
    return 0;
}

int startup(const char* stopFile) {
    BeforeMain* const early = g_Early;
    if (!early)
        return 2;
    startGenivi(false);
    early->text.error("after start");
    printId(early->text);
    printId(early->proto);
    report(g_Logger->flush(10000));
    waitForStop(stopFile);
    return 0;
}

int periodic(bool external, const char* stopFile) {
    startGenivi(external);
    ContextStandard controlled("peer::Controlled", IContext::DEFAULT_MASK, nullptr);
    printId(controlled);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; !stopRequested(stopFile) && std::chrono::steady_clock::now() < deadline; ++i) {
        controlled.error("e %d", i);
        controlled.debug("d %d", i);
        controlled.verbose("v %d", i);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    report(g_Logger->flush(10000));
    return 0;
}

// Waits until `done` holds, at most 20 s; whether it did.
template <typename Done>
bool waitUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

int masks(const char* stopFile) {
    startGenivi(false);
    ContextStandard raised("peer::Raised", kWarnMask, nullptr);
    ContextStandard defined("peer::Defined", kWarnMask, nullptr);
    ContextStandard twin("peer::Twin", kWarnMask, nullptr);
    raised.warn("raised before");
    defined.warn("defined before");
    twin.warn("twin before");
    raised.setMask(kMask);
    Context::loadDefinitions("peer::Defined = c1f");
    ContextStandard twinOfAll("peer::Twin", kMask, nullptr);
    raised.debug("raised debug");
    raised.verbose("raised verbose");
    defined.debug("defined debug");
    defined.verbose("defined verbose");
    twinOfAll.debug("twin debug");
    twinOfAll.verbose("twin verbose");
    printId(raised);
    printId(defined);
    printId(twin);
    report(g_Logger->flush(10000));
    waitForStop(stopFile);
    return 0;
}

int announce(const char* stopFile) {
    startGenivi(true);
    ContextStandard first("peer::First", kMask, nullptr);
    first.error("first");
    ContextStandard probe("peer::Probe", kMask, nullptr);
    probe.error("probe");
    // The daemon answers the registrations in their order: once its level for the probe is
    // here, its level for "CTXT", registered before, is too.
    const bool arrived = waitUntil([&] { return !probe.isDebug(); });
    printf("levels %s\n", arrived ? "arrived" : "never arrived");
    for (int i = 0; i < 20; ++i) {
        ContextStandard late(("peer::Late" + std::to_string(i)).c_str(), kMask, nullptr);
        late.error("late %d", i);
        printId(late);
    }
    report(g_Logger->flush(10000));
    waitForStop(stopFile);
    return 0;
}

int many(int count, const char* stopFile) {
    startGenivi(false);
    std::vector<std::unique_ptr<ContextStandard>> contexts;
    for (int i = 0; i < count; ++i) {
        contexts.push_back(std::make_unique<ContextStandard>(
            ("peer::Many::Context" + std::to_string(i)).c_str(), kMask, nullptr));
        contexts.back()->error("many %d", i);
    }
    for (const auto& context : contexts)
        printId(*context);
    report(g_Logger->flush(30000));
    waitForStop(stopFile);
    return 0;
}

int plain(int count) {
    if (dlt_register_app(APP, "plain libdlt") != DLT_RETURN_OK)
        return 3;
    std::vector<DltContext> contexts(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const std::string name = "plain::Many::Context" + std::to_string(i);
        // "P" and the number in three base-36 digits: distinct for up to 46656 contexts.
        static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
        const char id[5] = {'P', digits[i / 1296 % 36], digits[i / 36 % 36], digits[i % 36], 0};
        dlt_register_context_ll_ts(&contexts[i], id, name.c_str(), DLT_LOG_VERBOSE,
                                   DLT_TRACE_STATUS_ON);
        DLT_LOG(contexts[i], DLT_LOG_ERROR, DLT_STRING("many"), DLT_INT(i));
    }
    const bool flushed = waitUntil([] {
        int total = 0, used = 0;
        dlt_user_log_resend_buffer();
        dlt_user_check_buffer(&total, &used);
        return used == 0;
    });
    printf("flushed %d\n", flushed ? 1 : 0);
    fflush(stdout);
    return 0;
}

int overflow(const char* stopFile) {
    startGenivi(false);
    ContextStandard context("peer::Overflow", kMask, nullptr);
    for (int i = 0; i < 2000; ++i)
        context.error("overflow record %d of a run that outgrows libdlt's buffer", i);
    printf("logged\n");
    fflush(stdout);
    waitForStop(stopFile ? (std::string(stopFile) + ".go").c_str() : nullptr);
    g_Logger->flush(30000);
    context.error("overflow done");
    report(g_Logger->flush(30000));
    waitForStop(stopFile);
    return 0;
}

int forks() {
    startGenivi(false);
    ContextStandard context("peer::Fork", kMask, nullptr);
    context.error("parent");
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; !stop.load(); ++i)
                context.error("thread %d record %d", t, i);
        });
    }
    int hung = 0;
    for (int child = 0; child < 8; ++child) {
        fflush(stdout);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const unsigned int before = g_Logger->lostMessages();
            context.error("child %d", child);
            const bool flushed = g_Logger->flush(1000);
            printf("child %d lost %u flushed %d\n", child, g_Logger->lostMessages() - before,
                   flushed ? 1 : 0);
            fflush(stdout);
            if (child % 2 == 0)
                ::_exit(0);
            ::exit(0);
        }
        int status = 0;
        const bool ended = waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            printf("child %d hung\n", child);
            ++hung;
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            printf("child %d ended with status %d\n", child, status);
        }
    }
    stop.store(true);
    for (auto& thread : threads)
        thread.join();
    printf("children hung %d\n", hung);
    // The threads filled libdlt's buffer: the last record waits until it has room.
    g_Logger->flush(30000);
    context.error("parent done");
    report(g_Logger->flush(20000));
    return 0;
}

void burst(Context& context) {
    for (int i = 0; i < 3000; ++i)
        context.error("burst record %d of a run that outgrows the FIFO", i);
}

int exitWithoutWaiting() {
    startGenivi(false);
    ContextStandard context("peer::Exit", kMask, nullptr);
    burst(context);
    report(false);
    return 0;
}

int flushThenQuit() {
    startGenivi(false);
    ContextStandard context("peer::Flush", kMask, nullptr);
    burst(context);
    const auto start = std::chrono::steady_clock::now();
    const bool flushed = g_Logger->flush(20000);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    report(flushed);
    printf("waited %lld\n", static_cast<long long>(waited.count()));
    fflush(stdout);
    // Without libdlt's exit handler: only what flush() handed over can arrive.
    ::_exit(flushed ? 0 : 3);
}

int late() {
    static LateAtExit lateAtExit;
    startGenivi(false);
    lateAtExit.context.error("main");
    report(g_Logger->flush(10000));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string scenario = argc > 1 ? argv[1] : "";
    const char* stopFile = argc > 2 ? argv[2] : nullptr;
    if (scenario == "levels")
        return levels(stopFile);
    if (scenario == "startup")
        return startup(stopFile);
    if (scenario == "masks")
        return masks(stopFile);
    if (scenario == "announce")
        return announce(stopFile);
    if (scenario == "many" && argc > 2)
        return many(atoi(argv[2]), argc > 3 ? argv[3] : nullptr);
    if (scenario == "plain" && argc > 2)
        return plain(atoi(argv[2]));
    if (scenario == "overflow")
        return overflow(stopFile);
    if (scenario == "fork")
        return forks();
    if (scenario == "external" || scenario == "internal")
        return periodic(scenario == "external", stopFile);
    if (scenario == "exit")
        return exitWithoutWaiting();
    if (scenario == "flush")
        return flushThenQuit();
    if (scenario == "late")
        return late();
    fprintf(stderr, "unknown scenario '%s'\n", scenario.c_str());
    return 2;
}
