/*
 * Runs a dlt-daemon and, if asked, a dlt-receive client as child processes and reads back the
 * messages the client stored. start() makes the temporary directory and hands over to restart(),
 * which tries startOnce() up to three times and gathers the reasons of the failed tries in
 * m_Error. One try picks a port, writes the configuration, waits until the daemon is ready and
 * then for the client's first stored message. The readers get at the messages through the client's
 * output file alone, which they parse anew on each call.
 */
#include "support/PrivateDaemon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "support/Ports.h"

namespace qel::test {

bool PrivateDaemon::toolsAvailable() {
    return ::access(QEL_DLT_DAEMON, X_OK) == 0 && ::access(QEL_DLT_RECEIVE, X_OK) == 0;
}

PrivateDaemon::~PrivateDaemon() {
    stop();
}

bool PrivateDaemon::start(const Options& options) {
    if (!toolsAvailable()) {
        m_Error = "dlt-daemon or dlt-receive not installed";
        return false;
    }
    m_TempDir = std::make_unique<TempDir>("qel-daemon");
    m_Dir = m_TempDir->path();
    m_Options = options;
    return restart();
}

bool PrivateDaemon::restart() {
    if (!m_TempDir) {
        m_Error = "restart() before start()";
        return false;
    }
    std::string errors;
    // A port found free can be taken by another process before the daemon binds it, so each try
    // asks for a new one; after a failed try stop() ends whatever did start.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string why;
        if (startOnce(m_Options, why))
            return true;
        errors += why + "; ";
        stop();
    }
    m_Error = errors;
    return false;
}

// Files of an earlier run go first: an old daemon.out could already hold the line waitForDaemon()
// looks for, and an old received.dlt would make connectReceiver() see a client that is not there.
bool PrivateDaemon::startOnce(const Options& options, std::string& why) {
    m_Port = freeLoopbackPort();
    if (m_Port == 0) {
        why = "no free port";
        return false;
    }
    ::unlink((m_Dir + "/daemon.out").c_str());
    ::unlink(storedFile().c_str());
    const std::string conf = m_Dir + "/dlt.conf";
    {
        // The inner scope closes the stream, so the whole configuration is written out before the
        // daemon starts and reads it.
        std::ofstream c(conf);
        c << "ECUId = " << options.ecuId << "\n"
          << "LoggingMode = 0\n"
          << "LoggingLevel = 6\n"
          << "BindAddress = ::ffff:127.0.0.1\n"
          << "UDPConnectionSetup = 0\n"
          << "ControlSocketPath = " << m_Dir << "/dlt-ctrl.sock\n"
          << "PersistanceStoragePath = " << m_Dir << "\n";
        for (const auto& line : options.extraConfig)
            c << line << "\n";
    }
    if (!m_Daemon.start({QEL_DLT_DAEMON, "-c", conf, "-t", m_Dir, "-p", std::to_string(m_Port)},
                        m_Dir + "/daemon.out") ||
        !waitForDaemon(why))
        return false;
    if (options.connectReceiver && !connectReceiver()) {
        why = m_Error;
        return false;
    }
    return true;
}

bool PrivateDaemon::connectReceiver() {
    if (!m_Receiver.start(
            {QEL_DLT_RECEIVE, "-a", "-o", storedFile(), "-p", std::to_string(m_Port), "127.0.0.1"},
            m_Dir + "/receive.out")) {
        m_Error = "dlt-receive did not start";
        return false;
    }
    // The daemon greets every new client with messages of its own; once one is stored, the
    // client is connected.
    if (!waitFor([](const std::vector<dlt::Message>& m) { return !m.empty(); })) {
        m_Error = "dlt-receive did not connect: " + readFile(m_Dir + "/receive.out");
        return false;
    }
    return true;
}

bool PrivateDaemon::waitForDaemon(std::string& why) {
    struct stat st;
    // 1000 polls of 10 ms give the daemon about 10 s; a daemon that exits ends the wait early,
    // with its output as the reason.
    for (int i = 0; i < 1000; ++i) {
        if (!m_Daemon.running()) {
            why = "dlt-daemon exited: " + readFile(m_Dir + "/daemon.out");
            return false;
        }
        if (::stat(fifo().c_str(), &st) == 0 && S_ISFIFO(st.st_mode) &&
            readFile(m_Dir + "/daemon.out").find("Listening on ip") != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    why = "dlt-daemon did not get ready: " + readFile(m_Dir + "/daemon.out");
    return false;
}

void PrivateDaemon::stop() {
    m_Receiver.stop();
    m_Daemon.stop();
}

std::vector<dlt::Message> PrivateDaemon::received(bool* complete) const {
    return dlt::splitStored(readFile(storedFile()), complete);
}

std::vector<dlt::Message> PrivateDaemon::received(const std::string& apid) const {
    std::vector<dlt::Message> out;
    for (auto& m : received())
        if (m.apid == apid)
            out.push_back(std::move(m));
    return out;
}

bool PrivateDaemon::waitFor(const std::function<bool(const std::vector<dlt::Message>&)>& done,
                            std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so it is checked once even with a timeout of zero.
    for (;;) {
        if (done(received()))
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace qel::test
