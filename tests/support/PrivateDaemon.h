#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/DltMessages.h"
#include "support/TempDir.h"

namespace qel::test {

// A dlt-daemon of the test's own: a private directory for its FIFO, control socket and
// configuration, a free TCP port on 127.0.0.1, and a dlt-receive client that stores everything
// the daemon sends. Both processes are stopped by stop() or the destructor, and die with the
// test process if that ends first.
class PrivateDaemon {
public:
    struct Options {
        std::string ecuId = "PDC5";
        // Extra configuration lines, e.g. "ContextLogLevel = 1".
        std::vector<std::string> extraConfig;
        // False: start() leaves the daemon without client until connectReceiver().
        bool connectReceiver = true;
    };

    PrivateDaemon() = default;
    ~PrivateDaemon();
    PrivateDaemon(const PrivateDaemon&) = delete;
    PrivateDaemon& operator=(const PrivateDaemon&) = delete;

    // Starts both processes; false with a reason in error() when a tool is missing or fails.
    bool start(const Options& options);
    bool start() { return start(Options()); }
    // Starts dlt-receive and waits until it is connected.
    bool connectReceiver();
    void stop();
    // After stop(): starts both again in the same directory (so the FIFO keeps its path) with
    // the same options and a new port; what dlt-receive stored before is gone.
    bool restart();
    // Sends a signal to the daemon: SIGSTOP stalls it (its FIFO fills up), SIGCONT resumes it.
    void signalDaemon(int sig) { m_Daemon.signal(sig); }

    const std::string& error() const { return m_Error; }
    // The -t directory: the FIFO is dir() + "/dlt", matched by DLT_PIPE_DIR=dir().
    const std::string& dir() const { return m_Dir; }
    std::string fifo() const { return m_Dir + "/dlt"; }
    unsigned short port() const { return m_Port; }
    pid_t daemonPid() const { return m_Daemon.pid(); }

    // Everything dlt-receive stored so far, split into messages.
    std::vector<dlt::Message> received(bool* complete = nullptr) const;
    // Messages of one application only (the daemon's own are DA1- and DLTD).
    std::vector<dlt::Message> received(const std::string& apid) const;
    // Polls the stored messages until `done` holds for them or the timeout passes.
    bool waitFor(const std::function<bool(const std::vector<dlt::Message>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The path of the file dlt-receive writes (for dlt-convert).
    std::string storedFile() const { return m_Dir + "/received.dlt"; }

    static bool toolsAvailable();

private:
    bool startOnce(const Options& options, std::string& why);
    bool waitForDaemon(std::string& why);

    std::unique_ptr<TempDir> m_TempDir;
    std::string m_Dir;
    std::string m_Error;
    Options m_Options;
    unsigned short m_Port = 0;
    BackgroundProcess m_Daemon;
    BackgroundProcess m_Receiver;
};

}  // namespace qel::test
