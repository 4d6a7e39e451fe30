// What local peers that each hold a nearly complete message cost a server's memory: the
// collector (qel-log --collect, defaults: 256 clients, 64 MiB for all frames) beside a
// dlt-daemon taking the same connections on its TCP port, in one run.
//
// BM_HeldFrames/<server>/<message KiB>/<peers>: one iteration starts the server, opens the
// connections, sends each all but the last byte of one message of that size (an IPC log request
// for the collector; a DLT message of the largest size its 16-bit length allows, 64 KiB, for
// the daemon), waits until the server has read everything it kept connections for, closes them
// and waits until its memory has settled. Counters, in MiB of resident memory: baseline_MiB
// before, peak_MiB (the high-water mark), after_close_MiB once settled. The daemon reads its
// clients slowly: its run takes minutes.
#include <benchmark/benchmark.h>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <qel/base/ipc/IPCEncoder.h>

#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/Ports.h"
#include "support/PrivateDaemon.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;

long statusMiB(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key + ":", 0) == 0)
            return std::stol(line.substr(key.size() + 1)) / 1024;
    return -1;
}

bool established(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
           info.tcpi_state == TCP_ESTABLISHED;
}

void sendAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        data += n;
        length -= static_cast<size_t>(n);
    }
}

std::string collectorMessage(size_t size) {
    qel::base::ipc::IPCEncoder encoder(0, IPC::Packet::REQUEST, 1);
    const std::string bytes(size, 'h');
    encoder.addBytes(bytes.data(), bytes.size());
    std::vector<char> frame;
    encoder.encode(frame);
    return std::string(frame.begin(), frame.end());
}

// A verbose DLT log message of `size` bytes (at most 65535) as a TCP client sends it.
std::string dltMessage(size_t size) {
    std::string m;
    m += static_cast<char>(0x35);  // extended header, ECU id, timestamp, version 1
    m += static_cast<char>(0);
    m += static_cast<char>((size >> 8) & 0xFF);
    m += static_cast<char>(size & 0xFF);
    m += "ECUX";
    m += std::string(4, '\0');
    m += static_cast<char>(0x41);
    m += static_cast<char>(1);
    m += "HOLDCTX1";
    m.resize(size, 'h');
    return m;
}

struct Figures {
    long baseline = -1, peak = -1, afterClose = -1;
};

// The peers' attack on a server process `pid` listening on `port`.
bool hold(pid_t pid, unsigned short port, const std::string& message, int peers, Figures& figures) {
    figures.baseline = statusMiB(pid, "VmRSS");
    std::vector<int> fds;
    for (int i = 0; i < peers; ++i) {
        const int fd = qel::test::connectToLoopback(port);
        if (fd < 0)
            break;
        fds.push_back(fd);
        sendAll(fd, message.data(), message.size() - 1);
    }
    auto unread = [&] {
        size_t bytes = qel::test::unreadAt(port);
        for (const int fd : fds) {
            int queued = 0;
            if (established(fd) && ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0)
                bytes += static_cast<size_t>(queued);
        }
        return bytes;
    };
    const bool read = qel::test::eventually([&] { return unread() == 0; }, 120s);
    figures.peak = statusMiB(pid, "VmHWM");
    for (const int fd : fds)
        ::close(fd);
    // Settled: no change for a second.
    long last = statusMiB(pid, "VmRSS");
    for (int quiet = 0; quiet < 10;) {
        std::this_thread::sleep_for(100ms);
        const long now = statusMiB(pid, "VmRSS");
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
    figures.afterClose = last;
    return read && static_cast<int>(fds.size()) == peers;
}

void report(benchmark::State& state, const Figures& f) {
    state.counters["baseline_MiB"] = static_cast<double>(f.baseline);
    state.counters["peak_MiB"] = static_cast<double>(f.peak);
    state.counters["after_close_MiB"] = static_cast<double>(f.afterClose);
}

void BM_HeldFrames_Collector(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0)) * 1024;
    const int peers = static_cast<int>(state.range(1));
    const std::string message = collectorMessage(size);
    Figures figures;
    for (auto _ : state) {
        qel::test::TempDir dir("qel-bench-held");
        const unsigned short port = qel::test::freeLoopbackPort();
        qel::test::BackgroundProcess collector;
        const std::string path = dir.file("collected.dlt");
        if (!collector.start({QEL_LOG_TOOL, "--bind", "127.0.0.1", "--collect",
                              std::to_string(port), "--output", "file:" + path},
                             dir.file("out")) ||
            !qel::test::eventually([&] {
                const int fd = qel::test::connectToLoopback(port);
                ::close(fd);
                return fd >= 0;
            })) {
            state.SkipWithError("collector did not start");
            return;
        }
        if (!hold(collector.pid(), port, message, peers, figures))
            state.SkipWithError("the collector did not read what it was sent");
        collector.stop();
    }
    report(state, figures);
}
BENCHMARK(BM_HeldFrames_Collector)
    ->Name("BM_HeldFrames/collector")
    ->Args({1024, 1000})
    ->Args({64, 1000})
    ->ArgNames({"KiB", "peers"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_HeldFrames_DltDaemon(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0)) * 1024 - 1;
    const int peers = static_cast<int>(state.range(1));
    const std::string message = dltMessage(size);
    Figures figures;
    for (auto _ : state) {
        qel::test::PrivateDaemon daemon;
        qel::test::PrivateDaemon::Options options;
        options.connectReceiver = false;
        if (!daemon.start(options)) {
            state.SkipWithError(daemon.error().c_str());
            return;
        }
        if (!hold(daemon.daemonPid(), daemon.port(), message, peers, figures))
            state.SkipWithError("dlt-daemon did not read what it was sent");
    }
    report(state, figures);
}
BENCHMARK(BM_HeldFrames_DltDaemon)
    ->Name("BM_HeldFrames/dlt_daemon")
    ->Args({64, 1000})
    ->ArgNames({"KiB", "peers"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
