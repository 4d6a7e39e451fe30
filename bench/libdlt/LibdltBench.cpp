// Cost per record of the "genivi" output (DltLibraryLogger on libdlt) next to plain libdlt calls
// (DLT_LOG) and to the daemon output (DltDaemonLogger), all three into the same private
// dlt-daemon, with dlt-receive connected.
//
// The daemon reads its FIFO more slowly than the loop writes: unpaced, every variant would soon
// measure a full FIFO (libdlt's own buffering, the daemon output's losses). So after every batch
// of records the timers stop until the FIFO and libdlt's buffer are empty again, and each record
// is measured as it is when the daemon keeps up. Counter lost_per_record: records an output did
// not deliver (it should stay 0).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <dlt/dlt.h>
#include <boost/make_shared.hpp>

#include <qel/base/log/Context.h>
#include <qel/base/log/DltDaemonLogger.h>
#include <qel/base/log/DltLibraryLogger.h>
#include <qel/base/log/Logger.h>

#include "support/PrivateDaemon.h"

using namespace qel::base::log;

namespace {

const char* const APP = "BNCH";
constexpr int kBatch = 200;

// The private daemon, the application registered with libdlt, one context of the library and one
// plain libdlt context. Set up on first use, before anything else calls libdlt.
struct Peer {
    Peer() {
        if (!daemon.start()) {
            error = daemon.error();
            return;
        }
        ::setenv("DLT_PIPE_DIR", daemon.dir().c_str(), 1);
        fifo = ::open(daemon.fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        Logger::create(APP, "benchmark", "BNC5", nullptr, 0xC0F, 1024, 100, true, false);
        genivi = boost::make_shared<DltLibraryLogger>(APP, "benchmark");
        Logger::startAnyLogger(genivi);
        Logger::finishInit();
        context = new ContextStandard("bench::Libdlt", 0xC0F, nullptr);
        dlt_register_context_ll_ts(&plain, "PLN1", "plain libdlt", DLT_LOG_VERBOSE,
                                   DLT_TRACE_STATUS_ON);
    }
    ~Peer() {
        if (genivi)
            genivi->flush(5000);
        if (fifo != -1)
            ::close(fifo);
    }

    // Waits until the daemon has read everything written so far.
    void drain() const {
        for (int i = 0; i < 100000; ++i) {
            int inFifo = 0;
            if ((fifo == -1 || ::ioctl(fifo, FIONREAD, &inFifo) != 0 || inFifo == 0) &&
                genivi->pendingBytes() == 0)
                return;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }

    qel::test::PrivateDaemon daemon;
    std::string error;
    int fifo = -1;
    boost::shared_ptr<DltLibraryLogger> genivi;
    ContextStandard* context = nullptr;
    DltContext plain{};
};

Peer& peer() {
    static Peer instance;
    return instance;
}

bool ready(benchmark::State& state) {
    if (!peer().error.empty()) {
        state.SkipWithError(peer().error.c_str());
        return false;
    }
    return true;
}

// Runs `record(i)` once per iteration, draining the daemon after every batch with the timers
// stopped.
template <typename Record>
void paced(benchmark::State& state, Record&& record) {
    peer().drain();
    int i = 0;
    for (auto _ : state) {
        record(i);
        if (++i % kBatch == 0) {
            state.PauseTiming();
            peer().drain();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void report(benchmark::State& state, unsigned int lostBefore, unsigned int lostAfter) {
    state.counters["lost_per_record"] =
        static_cast<double>(lostAfter - lostBefore) / static_cast<double>(state.iterations());
}

// What an application writes with libdlt directly: a text and a number.
void BM_PlainLibdltTextAndNumber(benchmark::State& state) {
    if (!ready(state))
        return;
    paced(state, [](int i) {
        DLT_LOG(peer().plain, DLT_LOG_DEBUG, DLT_STRING("bench record"), DLT_INT(i));
    });
}
BENCHMARK(BM_PlainLibdltTextAndNumber);

// Plain libdlt with the arguments of the library's text records: the formatted text, the tender
// type id and a ten-byte raw tender.
void BM_PlainLibdltSameArguments(benchmark::State& state) {
    if (!ready(state))
        return;
    unsigned char tender[10] = {0x08, 0x96, 0x01, 0x10, 0xc0, 0x84, 0x3d, 0x00, 0x00, 0x00};
    char text[64];
    paced(state, [&](int i) {
        snprintf(text, sizeof text, "bench record %d", i);
        DLT_LOG(peer().plain, DLT_LOG_DEBUG, DLT_STRING(text), DLT_UINT32(0x12345678u),
                DLT_RAW(tender, sizeof tender));
    });
}
BENCHMARK(BM_PlainLibdltSameArguments);

// The "genivi" output as an application meets it: a printf record through a context.
void BM_GeniviOutput(benchmark::State& state) {
    if (!ready(state))
        return;
    Logger::startAnyLogger(peer().genivi);
    const unsigned int lost = peer().genivi->lostMessages();
    paced(state, [](int i) { peer().context->debug("bench record %d", i); });
    report(state, lost, peer().genivi->lostMessages());
}
BENCHMARK(BM_GeniviOutput);

// The wrapper alone: an already formatted text handed straight to the DltLibraryLogger.
void BM_GeniviLoggerOnly(benchmark::State& state) {
    if (!ready(state))
        return;
    Logger::startAnyLogger(peer().genivi);
    const boost::shared_ptr<Anchor> anchor = peer().context->getAnchor();
    DltTender tender;
    tender.set_process_id(static_cast<uint32_t>(getpid()));
    tender.set_thread_id(static_cast<uint32_t>(pthread_self()));
    const std::string text = "bench record 123456";
    const std::string note;
    const unsigned int lost = peer().genivi->lostMessages();
    unsigned int timestamp = 0;
    paced(state, [&](int) {
        peer().genivi->LogMessage(anchor, text, note, EMessageLogInfo::DEBUG, ++timestamp, tender);
    });
    report(state, lost, peer().genivi->lostMessages());
}
BENCHMARK(BM_GeniviLoggerOnly);

// A context id of four characters for the i-th new context of a benchmark: `first` and i in
// three base-36 digits.
std::string newId(char first, int i) {
    static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    return {first, digits[i / 1296 % 36], digits[i / 36 % 36], digits[i % 36]};
}

constexpr int kNewContexts = 5000;

// A new context per iteration with plain libdlt: its registration and one record.
void BM_PlainLibdltNewContext(benchmark::State& state) {
    if (!ready(state))
        return;
    static std::vector<DltContext> contexts(kNewContexts);
    paced(state, [](int i) {
        const std::string id = newId('N', i);
        dlt_register_context_ll_ts(&contexts[static_cast<size_t>(i)], id.c_str(),
                                   "plain libdlt new context", DLT_LOG_VERBOSE,
                                   DLT_TRACE_STATUS_ON);
        DLT_LOG(contexts[static_cast<size_t>(i)], DLT_LOG_DEBUG, DLT_STRING("bench record"),
                DLT_INT(i));
    });
}
BENCHMARK(BM_PlainLibdltNewContext)->Iterations(kNewContexts);

// A new context per iteration through the "genivi" output: its registration, its announcement
// and one record.
void BM_GeniviNewContext(benchmark::State& state) {
    if (!ready(state))
        return;
    Logger::startAnyLogger(peer().genivi);
    const unsigned int lost = peer().genivi->lostMessages();
    paced(state, [](int i) {
        ContextStandard context(("bench::NewContext" + std::to_string(i)).c_str(), 0xC1F, nullptr);
        context.debug("bench record %d", i);
    });
    report(state, lost, peer().genivi->lostMessages());
}
BENCHMARK(BM_GeniviNewContext)->Iterations(kNewContexts);

// The daemon output: the library encodes the message and writes it into the FIFO itself.
void BM_DaemonOutput(benchmark::State& state) {
    if (!ready(state))
        return;
    Logger::startDaemon("");
    auto daemonLogger = boost::dynamic_pointer_cast<DltDaemonLogger>(Logger::getMessageLogger());
    const unsigned int lost = daemonLogger ? daemonLogger->lostMessages() : 0;
    paced(state, [](int i) { peer().context->debug("bench record %d", i); });
    if (daemonLogger)
        report(state, lost, daemonLogger->lostMessages());
    Logger::startAnyLogger(peer().genivi);
}
BENCHMARK(BM_DaemonOutput);

}  // namespace

BENCHMARK_MAIN();
