/*
 * Runs a real dlt-daemon, and on request a dlt-receive client, as child processes in a fresh
 * directory under /tmp, so a test can check what reached the daemon. start() makes up to three
 * attempts, each with a newly chosen port and a rewritten configuration. The receiver stores
 * messages in a file that received() parses anew on each call and waitFor() polls. stop() ends the
 * receiver before the daemon, and the destructor then removes the directory.
 */
#include "peers/daemon/PrivateDaemon.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace qel::test {

namespace {

// A file that cannot be opened reads as an empty string, so callers may poll for output before the
// child has created it.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A port that was free a moment ago; the daemon start is retried on a collision.
unsigned short freePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return 0;
    // sin_port stays 0, so bind lets the kernel pick an unused port and getsockname reads it back.
    // A failure leaves the result 0, which startOnce reports.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    unsigned short port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

// Runs argv with standard output and error appended to outPath. The child gets SIGTERM when
// the test process dies, so no daemon outlives a crashed test.
pid_t spawn(const std::vector<std::string>& argv, const std::string& outPath) {
    // Built before the fork, so the child only has to make system calls. The pointers borrow from
    // argv, which outlives their use.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl. If it died between fork and
    // prctl, the child already has another parent and must leave by itself.
    if (::getppid() != parent)
        ::_exit(127);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0)
        ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
}

// A true result also reaps the child, so the caller must drop the pid: the kernel may reuse it.
bool exited(pid_t pid) {
    int status;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Allows about 5 s (500 polls of 10 ms) after SIGTERM before SIGKILL. Resetting pid to -1 makes a
// second call harmless; the guard matters because kill with 0 or -1 would signal whole groups of
// processes.
void terminate(pid_t& pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        if (exited(pid)) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
    pid = -1;
}

}  // namespace

bool PrivateDaemon::toolsAvailable() {
    return ::access(QEL_DLT_DAEMON, X_OK) == 0 && ::access(QEL_DLT_RECEIVE, X_OK) == 0;
}

PrivateDaemon::~PrivateDaemon() {
    stop();
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!m_Dir.empty())
        std::filesystem::remove_all(m_Dir, ignored);
}

bool PrivateDaemon::start(const Options& options) {
    if (!toolsAvailable()) {
        m_Error = "dlt-daemon or dlt-receive not installed";
        return false;
    }
    char tmpl[] = "/tmp/qel-daemon-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        m_Error = "mkdtemp failed";
        return false;
    }
    m_Dir = tmpl;
    std::string errors;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string why;
        if (startOnce(options, why))
            return true;
        errors += why + "; ";
        // Also runs after the last attempt, so a failed start leaves no child behind.
        stop();
    }
    m_Error = errors;
    return false;
}

// Old output must go before each attempt: spawn appends, so a leftover "Listening on ip" line
// would make the new daemon look ready.
bool PrivateDaemon::startOnce(const Options& options, std::string& why) {
    m_Port = freePort();
    if (m_Port == 0) {
        why = "no free port";
        return false;
    }
    ::unlink((m_Dir + "/daemon.out").c_str());
    ::unlink(storedFile().c_str());
    const std::string conf = m_Dir + "/dlt.conf";
    {
        // The inner block closes the stream, which flushes the configuration to disk before the
        // daemon reads it.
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
    m_Daemon = spawn({QEL_DLT_DAEMON, "-c", conf, "-t", m_Dir, "-p", std::to_string(m_Port)},
                     m_Dir + "/daemon.out");
    if (m_Daemon < 0 || !waitForDaemon(why))
        return false;
    if (options.connectReceiver && !connectReceiver()) {
        why = m_Error;
        return false;
    }
    return true;
}

bool PrivateDaemon::connectReceiver() {
    m_Receiver = spawn(
        {QEL_DLT_RECEIVE, "-a", "-o", storedFile(), "-p", std::to_string(m_Port), "127.0.0.1"},
        m_Dir + "/receive.out");
    if (m_Receiver < 0) {
        m_Error = "dlt-receive did not start";
        return false;
    }
    // The daemon greets every new client with messages of its own; once one is stored, the
    // client is connected.
    if (!waitFor([](const std::vector<dlt::Message>& m) { return !m.empty(); })) {
        m_Error = "dlt-receive did not connect: " + readAll(m_Dir + "/receive.out");
        return false;
    }
    return true;
}

bool PrivateDaemon::waitForDaemon(std::string& why) {
    struct stat st;
    for (int i = 0; i < 1000; ++i) {
        // Checked first so that a daemon that quits, for example on a taken port, fails the
        // attempt at once instead of after some 10 s of polling.
        if (exited(m_Daemon)) {
            m_Daemon = -1;
            why = "dlt-daemon exited: " + readAll(m_Dir + "/daemon.out");
            return false;
        }
        if (::stat(fifo().c_str(), &st) == 0 && S_ISFIFO(st.st_mode) &&
            readAll(m_Dir + "/daemon.out").find("Listening on ip") != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    why = "dlt-daemon did not get ready: " + readAll(m_Dir + "/daemon.out");
    return false;
}

void PrivateDaemon::stop() {
    terminate(m_Receiver);
    terminate(m_Daemon);
}

std::vector<dlt::Message> PrivateDaemon::received(bool* complete) const {
    return dlt::splitStored(readAll(storedFile()), complete);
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
    for (;;) {
        // Tested before the deadline, so the condition is evaluated at least once even with a zero
        // timeout.
        if (done(received()))
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace qel::test
