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
//   external  EnableExternalDltConfiguration on: an error and a debug record every 20 ms
//   internal  the same with it off
//   exit      3000 records and a return from main without waiting (the test stalls the daemon)
//   flush     3000 records, flush(), then _exit without libdlt's exit handler
//   late      a record from a static destructor that runs after libdlt shut down
//
// With STOP_FILE the program keeps its registrations until that file exists (so the test can
// query the daemon), logging on in the scenarios that log periodically. Standard output gets
// "id NAME ID" per context and "lost N flushed B pending P".
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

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

int startup() {
    BeforeMain* const early = g_Early;
    if (!early)
        return 2;
    startGenivi(false);
    early->text.error("after start");
    printId(early->text);
    printId(early->proto);
    report(g_Logger->flush(10000));
    return 0;
}

int periodic(bool external, const char* stopFile) {
    startGenivi(external);
    ContextStandard controlled("peer::Controlled", kMask, nullptr);
    printId(controlled);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; !stopRequested(stopFile) && std::chrono::steady_clock::now() < deadline; ++i) {
        controlled.error("e %d", i);
        controlled.debug("d %d", i);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    report(g_Logger->flush(10000));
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
        return startup();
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
