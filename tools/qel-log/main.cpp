// qel-log: logs text records through the library, for shell scripts and for checking an
// installation.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include <qel/base/config/Configuration.h>
#include <qel/base/config/IConfiguration.h>
#include <qel/base/config/Section.h>
#include <qel/base/config/SplitSpec.h>
#include <qel/base/config/Value.h>
#include <qel/base/log/Context.h>
#include <qel/base/log/DltDaemonLogger.h>
#include <qel/base/log/DltLibraryLogger.h>
#include <qel/base/log/LogHelper.h>
#include <qel/base/log/Logger.h>
#include <qel/base/log/ProcessState.h>

#include "Options.h"
#include "VersionText.h"

namespace {

using qel::base::config::Configuration;
using qel::base::config::Section;
using qel::base::config::Value;
using qel::base::log::DltLibraryLogger;
using qel::base::log::Logger;
using qel::tools::Options;

// Register with the output, carried along, no console echo: standard output may carry the
// callback's hex lines.
constexpr unsigned int kOutputMask = 0xC00;
constexpr unsigned int kMaskRegister = 0x400;
// All five levels on, register and carried-along bits, no echo.
constexpr unsigned int kContextMask = 0xC1F;
constexpr unsigned short kContainerSize = 1024;
constexpr unsigned int kQueueCapacity = 1000;
// A record that finds the daemon FIFO full is tried again for about two seconds.
constexpr unsigned int kDaemonAttempts = 2000;
constexpr unsigned int kDaemonRetryUs = 1000;
// The socket outputs refuse a record, and lose it, while 5000 writes are pending; the tool waits
// for room below kSocketPendingRoom.
constexpr unsigned int kSocketPendingRoom = 4000;
constexpr unsigned int kSocketStallMs = 2000;
constexpr unsigned int kSocketRetryUs = 100;
// Room kept in the queue for the library's own records (the connection's), which would
// otherwise push out the oldest while the tool waits for the connection.
constexpr unsigned int kQueueReserve = 100;
// The genivi output: how long the tool waits for libdlt to hand its buffer to the daemon after
// the last record (unless --linger says).
constexpr unsigned int kLibraryFlushMs = 5000;
// The name under which a configuration chooses the callback output (LogCallback=hex).
constexpr const char* kCallbackName = "hex";
// The library's own defaults for what the tool reads back from the configuration.
constexpr unsigned int kLibraryDefaultBuffer = 10000;

// Messages of the callback output that standard output did not take.
unsigned long g_UnwrittenLines = 0;

// One line per message, written at once: a standard output that fails (a full disk, a closed
// pipe) is noticed with the message it lost, not at exit.
void printHex(const char* data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string line;
    line.reserve(length * 2 + 1);
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        line += digits[c >> 4];
        line += digits[c & 0xf];
    }
    line += '\n';
    const char* at = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, at, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            ++g_UnwrittenLines;
            return;
        }
        at += written;
        left -= static_cast<size_t>(written);
    }
}

int fail(const std::string& message) {
    std::cerr << "qel-log: " << message << std::endl;
    return 1;
}

// The file stream truncates and never reports an open failure, so the path is tried first.
bool canWrite(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// A listening socket that did not open: the port is taken, or the address is not this machine's.
std::string listenFailure(const char* what, unsigned short port, const std::string& address) {
    return std::string("cannot ") + what + " on port " + std::to_string(port) +
           (address.empty() ? " (in use?)"
                            : " of " + address + " (in use, or not a local address?)");
}

// The one line for an output that did not start.
std::string startFailure(const Options& o) {
    switch (o.output) {
        case Options::Output::FILE:
            return "file output failed";
        case Options::Output::CALLBACK:
            return o.configuredOutput ? std::string(
                                            "the configured LogCallback names no callback "
                                            "of qel-log (use LogCallback=") +
                                            kCallbackName + ")"
                                      : std::string("callback output failed");
        case Options::Output::SERVER:
            return listenFailure("serve", o.port, o.bindAddress);
        case Options::Output::CLIENT:
            return "cannot start the client output to " + o.target + ":" + std::to_string(o.port);
        case Options::Output::IPC_CLIENT:
            return "cannot start the IPC client output to " + o.target + ":" +
                   std::to_string(o.port);
        case Options::Output::DAEMON: {
            auto* daemon =
                dynamic_cast<qel::base::log::DltDaemonLogger*>(Logger::getMessageLogger().get());
            return "cannot open DLT daemon FIFO '" + (daemon ? daemon->pipePath() : o.target) +
                   "' (is dlt-daemon running?)";
        }
        case Options::Output::GENIVI:
            return "the genivi output did not start";
    }
    return std::string();
}

// Whether the output runs: for the daemon, a FIFO with a reader; for the genivi output, an
// application registered with libdlt (without the output mask's 0x400 libdlt gets nothing).
bool outputRuns(const Options& o, bool started, std::string& error) {
    const boost::shared_ptr<qel::base::log::IMessageLogger> output = Logger::getMessageLogger();
    if (started && output && o.output == Options::Output::DAEMON) {
        auto* daemon = dynamic_cast<qel::base::log::DltDaemonLogger*>(output.get());
        started = daemon && daemon->isOpen();
    }
    if (started && output && o.output == Options::Output::GENIVI) {
        auto* library = dynamic_cast<DltLibraryLogger*>(output.get());
        if (library && !library->isRegistered()) {
            error =
                "the genivi output cannot register with libdlt: the output mask (Output) "
                "lacks 0x400";
            return false;
        }
    }
    if (started && output)
        return true;
    error = startFailure(o);
    return false;
}

bool startOutput(const Options& o, std::string& error) {
    bool started = false;
    switch (o.output) {
        case Options::Output::FILE:
            started = Logger::startFile(o.target, true);
            break;
        case Options::Output::CALLBACK:
            started = Logger::startCallback(&printHex);
            break;
        case Options::Output::SERVER:
            started = Logger::startServer(o.port, o.storageHeaders);
            break;
        case Options::Output::CLIENT:
            started = Logger::startClient(o.target, o.port, o.storageHeaders);
            break;
        case Options::Output::IPC_CLIENT:
            started = Logger::startIPCClient(o.target, o.port);
            break;
        case Options::Output::DAEMON:
            started = Logger::startDaemon(o.target);
            break;
        case Options::Output::GENIVI:
            started = Logger::startAnyLogger(
                boost::make_shared<DltLibraryLogger>(o.application, o.description));
            break;
    }
    return outputRuns(o, started, error);
}

void logText(qel::base::log::Context& context, Options::Level level, const std::string& text) {
    switch (level) {
        case Options::Level::FATAL:
            context.fatal("%s", text.c_str());
            break;
        case Options::Level::ERROR:
            context.error("%s", text.c_str());
            break;
        case Options::Level::WARN:
            context.warn("%s", text.c_str());
            break;
        case Options::Level::DEBUG:
            context.debug("%s", text.c_str());
            break;
        case Options::Level::VERBOSE:
            context.verbose("%s", text.c_str());
            break;
    }
}

bool isNetworkOutput(const Options& o) {
    return o.output == Options::Output::SERVER || o.output == Options::Output::CLIENT ||
           o.output == Options::Output::IPC_CLIENT;
}

bool isClientOutput(const Options& o) {
    return o.output == Options::Output::CLIENT || o.output == Options::Output::IPC_CLIENT;
}

// After the last record: a server keeps serving for the whole time (viewers may still come); a
// client keeps trying to deliver and stops early once nothing is kept or in flight.
void linger(const Options& o) {
    const double seconds = o.linger >= 0 ? o.linger : (isNetworkOutput(o) ? 2.0 : 0.0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (isClientOutput(o) && Logger::isConnected() && Logger::getLogQueueSize() == 0 &&
            Logger::getPendingMessages() == 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The one line for a network output that did not deliver everything; empty when it did.
std::string networkLoss(const Options& o) {
    const unsigned int kept = Logger::getLogQueueSize();
    const unsigned int pending = Logger::getPendingMessages();
    const unsigned int lost = Logger::getLostMessages();
    const unsigned long undelivered = static_cast<unsigned long>(kept) + pending + lost;
    const std::string peer = (o.output == Options::Output::IPC_CLIENT ? "the collector " : "") +
                             o.target + ":" + std::to_string(o.port);
    if (undelivered == 0) {
        // Every message reached the socket, but a peer that closed the connection may not have
        // read the last ones: TCP does not tell.
        if (o.output == Options::Output::CLIENT && !Logger::isConnected())
            return peer + " closed the connection before the linger ended; the messages it had " +
                   "not read yet are lost";
        return std::string();
    }
    const std::string count = std::to_string(undelivered) + " messages were not delivered";
    if (o.output == Options::Output::SERVER) {
        const std::string port = std::to_string(o.port);
        if (kept != 0)
            return count + ": no viewer connected to port " + port;
        if (pending != 0)
            return count + ": a viewer on port " + port +
                   " had not taken them when the linger ended";
        return count + ": a viewer on port " + port + " did not keep up or went away";
    }
    if (!Logger::isConnected())
        return count + ": " + peer + " was not reachable (or went away) before the linger ended";
    return count + " to " + peer + ": the connection was lost or the peer did not keep up";
}

std::string collectFailure(const Options& o) {
    return listenFailure("collect", o.collectPort, o.bindAddress);
}

// The listening sockets of the library take their address, and the server output its control
// switch, from section "main", and so does the file output its storage clock.
bool applyMainSettings(const Options& o) {
    const boost::shared_ptr<qel::base::config::IConfiguration> settings =
        qel::base::config::IConfiguration::create();
    std::string text = "[main]\n";
    if (!o.bindAddress.empty())
        text += "socket_bind_address=" + o.bindAddress + "\n";
    if (o.control)
        text += "socket_control=on\n";
    if (!o.clock.empty())
        text += "storage_clock=" + o.clock + "\n";
    return settings && settings->loadString(text) &&
           qel::base::config::Configuration::setPointer(settings);
}

// qel-log's defaults fill what the configuration leaves open; its options given explicitly
// replace what the configuration says.
void choose(Section& section, const std::string& key, const std::string& value, bool given) {
    if (given)
        section.set(key, value, true);
    else if (!section.has(key))
        section.set(key, value, false);
}

// An empty value selects nothing, so that an explicit --output is the one qel-log starts.
void clearKey(Section& section, const std::string& key) {
    if (section.has(key))
        section.set(key, "", true);
}

std::string hexText(unsigned int value) {
    char text[16];
    snprintf(text, sizeof text, "%x", value);
    return text;
}

// The output that the setting Logger names, as the library reads it. False with the library's
// line for a value that starts no output.
bool outputFromSetting(const std::string& value, Options& o, std::string& error) {
    using Setting = qel::base::log::LogHelper::LoggerSetting;
    Setting setting;
    if (!qel::base::log::LogHelper::readLoggerSetting(value, setting, error))
        return false;
    error.clear();
    static const std::pair<Setting::Output, Options::Output> kOutputs[] = {
        {Setting::Output::SERVER, Options::Output::SERVER},
        {Setting::Output::CLIENT, Options::Output::CLIENT},
        {Setting::Output::FILE, Options::Output::FILE},
        {Setting::Output::IPC_CLIENT, Options::Output::IPC_CLIENT},
        {Setting::Output::DAEMON, Options::Output::DAEMON},
        {Setting::Output::GENIVI, Options::Output::GENIVI}};
    for (const auto& pair : kOutputs) {
        if (pair.first == setting.output)
            o.output = pair.second;
    }
    o.target = setting.target;
    o.port = setting.port;
    o.storageHeaders = setting.storageHeaders;
    return true;
}

// Loads --config and the settings into the library's configuration and settles section "DLT":
// qel-log's explicit options first, then the configuration, then qel-log's defaults. Reads
// back what the library will use. False with one line for an unreadable file or an output
// that cannot take collected records.
bool loadConfiguration(const char* program, Options& o, std::string& error) {
    if (!o.configFile.empty() && !Configuration::getMain()->loadFile(o.configFile, false)) {
        error = "cannot read configuration file '" + o.configFile + "'";
        return false;
    }
    std::vector<char*> argv{const_cast<char*>(program)};
    for (std::string& setting : o.settings)
        argv.push_back(&setting[0]);
    Configuration::parseCommandLine(static_cast<int>(argv.size()), argv.data(), true, true);
    // Creates the section "DLT" (and "main") when neither the file nor a setting did; rebuilds
    // the merged view.
    Configuration::loadString("[DLT]\n");

    Section& dlt = Configuration::findSection("DLT");
    choose(dlt, "ECU", o.ecu, o.ecuGiven);
    choose(dlt, "Application", o.application, o.applicationGiven);
    choose(dlt, "AppDescription", o.description, o.descriptionGiven);
    choose(dlt, "Output", hexText(kOutputMask), false);
    choose(dlt, "ContainerSize", std::to_string(kContainerSize), false);
    choose(dlt, "Buffer", std::to_string(kQueueCapacity), false);
    if (o.outputGiven) {
        clearKey(dlt, "LogCallback");
        clearKey(dlt, "Logger");
    }
    if (o.collectGiven)
        dlt.set("Logger-IPC-Server", std::to_string(o.collectPort), true);
    Section& main = Configuration::findSection("main");
    if (o.bindGiven)
        main.set("socket_bind_address", o.bindAddress, true);
    if (o.control)
        main.set("socket_control", "on", true);
    if (!o.clock.empty())
        main.set("storage_clock", o.clock, true);

    o.ecu = dlt.getString("ECU", "");
    o.application = dlt.getString("Application", "?");
    o.description = dlt.getString("AppDescription", "-?-");
    o.queueCapacity = dlt.getUInt("Buffer", kLibraryDefaultBuffer);
    o.collectPort = dlt.getValue("Logger-IPC-Server").getUShort(0, 0);
    o.bindAddress = main.getString("socket_bind_address", "");
    if (!o.outputGiven) {
        const std::string callback = dlt.getString("LogCallback", "");
        const std::string logger = dlt.getString("Logger", "");
        if (callback.find_first_not_of(" \t") != std::string::npos) {
            o.output = Options::Output::CALLBACK;
            o.configuredOutput = true;
        } else if (logger.find_first_not_of(" \t") != std::string::npos) {
            if (!outputFromSetting(logger, o, error))
                return false;
            o.configuredOutput = true;
        }
    }
    return qel::tools::checkCollectOutput(o, error) && qel::tools::checkControlOutput(o, error);
}

// SIGINT and SIGTERM stay pending for sigwait: blocked before the library starts a thread, so
// that every thread inherits the mask and none is interrupted by them.
bool blockStopSignals(sigset_t& signals) {
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return pthread_sigmask(SIG_BLOCK, &signals, nullptr) == 0;
}

void waitForStopSignal(const sigset_t& signals) {
    int received = 0;
    while (sigwait(&signals, &received) != 0) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string error;
    if (!qel::tools::parseOptions(argc, argv, options, error)) {
        std::cerr << "qel-log: " << error << std::endl;
        return 2;
    }
    if (options.help) {
        std::cout << qel::tools::usage();
        return 0;
    }
    if (options.version) {
        std::cout << qel::tools::versionText("qel-log");
        return 0;
    }
    // Before the logger exists the process-wide mask still has console echo on; the logger's
    // own first records must not reach standard output either.
    qel::base::log::state::setOutputMask(kOutputMask);
    if (options.usesConfiguration() && !loadConfiguration(argv[0], options, error)) {
        std::cerr << "qel-log: " << error << std::endl;
        return 2;
    }
    // Without MASK_REGISTER the library logger hands nothing to libdlt: every record would be
    // lost.
    if (options.output == Options::Output::GENIVI && options.usesConfiguration() &&
        (Configuration::findSection("DLT").getValue("Output").getHex(0, 0) & kMaskRegister) == 0)
        return fail(
            "the genivi output cannot register with libdlt: the output mask (Output) "
            "lacks 0x400");
    sigset_t stopSignals;
    if (options.collectPort != 0 && !blockStopSignals(stopSignals))
        return fail("cannot block SIGINT and SIGTERM");
    if (options.output == Options::Output::FILE && !canWrite(options.target))
        return fail("cannot write file '" + options.target + "'");
    if (options.usesConfiguration()) {
        // As an application sets itself up: the library creates the logger and starts the
        // output and the collector named in the configuration.
        qel::base::log::LogHelper::registerCallback(kCallbackName, &printHex);
        qel::base::log::LogHelper::initializeLogging("qel-log");
        const bool started = options.configuredOutput ? outputRuns(options, true, error)
                                                      : startOutput(options, error);
        if (!started) {
            Logger::reset(false);
            return fail(error);
        }
        if (options.collectPort != 0 && !Logger::isCollecting()) {
            Logger::reset(false);
            return fail(collectFailure(options));
        }
    } else {
        if ((!options.bindAddress.empty() || options.control || !options.clock.empty()) &&
            !applyMainSettings(options))
            return fail("cannot apply the address '" + options.bindAddress +
                        "', the clock or the control switch");
        if (!Logger::create(options.application, options.description, options.ecu, nullptr,
                            kOutputMask, kContainerSize, kQueueCapacity, true, false))
            return fail("cannot create the logger");
        if (!startOutput(options, error)) {
            Logger::reset(false);
            return fail(error);
        }
        if (options.collectPort != 0 && !Logger::startIPCServer(options.collectPort)) {
            Logger::reset(false);
            return fail(collectFailure(options));
        }
    }
    Logger::finishInit();

    qel::base::log::ContextStandard context(options.context.c_str(), kContextMask, nullptr);
    // The daemon's FIFO does not block: a record that finds it full is lost. The tool waits for
    // the daemon to drain it and logs the record again, so that exit status 0 means delivered.
    // A daemon that stopped reading never drains it: then the record is not tried again.
    boost::shared_ptr<qel::base::log::IMessageLogger> output = Logger::getMessageLogger();
    auto* daemon = dynamic_cast<qel::base::log::DltDaemonLogger*>(output.get());
    unsigned long daemonLost = 0;
    bool daemonGone = false;
    // Once a record had to be given up, the FIFO is taken as stuck and the rest get one try.
    unsigned int attempts = kDaemonAttempts;
    // The file and callback outputs count what they failed to write; a record during which the
    // count rose is lost.
    auto streamLoss = [&] { return Logger::getLostMessages() + g_UnwrittenLines; };
    unsigned long streamLost = 0;
    // A socket output refuses, and loses, records while too many are pending, and its queue
    // drops the oldest beyond its capacity while it is not connected: the tool waits for room,
    // for the connection at most as long as it lingers, for a connected socket as long as it
    // takes some within kSocketStallMs. A wait that ran out is not repeated.
    bool socketStalled = false;
    bool connectionAwaited = false;
    const double connectWait = options.linger >= 0 ? options.linger : 2.0;
    const unsigned int queueNearlyFull =
        options.queueCapacity > kQueueReserve ? options.queueCapacity - kQueueReserve : 0;
    auto waitForSocketRoom = [&] {
        if (!connectionAwaited && !Logger::isConnected() &&
            Logger::getLogQueueSize() >= queueNearlyFull) {
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::duration<double>(connectWait);
            while (!Logger::isConnected() && std::chrono::steady_clock::now() < deadline)
                ::usleep(kSocketRetryUs);
            connectionAwaited = !Logger::isConnected();
        }
        unsigned int pending = Logger::getPendingMessages();
        auto lastProgress = std::chrono::steady_clock::now();
        while (!socketStalled && pending >= kSocketPendingRoom && Logger::isConnected()) {
            ::usleep(kSocketRetryUs);
            const unsigned int now = Logger::getPendingMessages();
            if (now < pending)
                lastProgress = std::chrono::steady_clock::now();
            pending = now;
            socketStalled = std::chrono::steady_clock::now() - lastProgress >
                            std::chrono::milliseconds(kSocketStallMs);
        }
    };
    auto logOnce = [&](const std::string& text) {
        if (isClientOutput(options))
            waitForSocketRoom();
        if (!daemon) {
            const unsigned long before = streamLoss();
            logText(context, options.level, text);
            streamLost += streamLoss() != before;
            return;
        }
        for (unsigned int attempt = 0; attempt < attempts; ++attempt) {
            unsigned int before = daemon->lostMessages();
            logText(context, options.level, text);
            if (daemon->lostMessages() == before)
                return;
            if (daemon->lastWriteError() != EAGAIN) {
                daemonGone = daemonGone || daemon->lastWriteError() == EPIPE;
                break;
            }
            ::usleep(kDaemonRetryUs);
        }
        ++daemonLost;
        attempts = 1;
    };
    auto logAll = [&](const std::string& text) {
        for (unsigned long i = 0; i < options.count; ++i)
            logOnce(text);
    };
    if (options.collectPort != 0) {
        logOnce("qel-log collects IPC log records on port " + std::to_string(options.collectPort));
        for (const auto& text : options.texts)
            logAll(text);
        waitForStopSignal(stopSignals);
    } else if (!options.texts.empty()) {
        for (const auto& text : options.texts)
            logAll(text);
    } else {
        std::string line;
        while (std::getline(std::cin, line))
            logAll(line);
    }

    // libdlt hands its records to the daemon from a buffer of its own, and what is left there
    // when the process exits is lost: the tool waits for it to empty.
    if (auto* library = dynamic_cast<DltLibraryLogger*>(output.get())) {
        const double seconds = options.linger >= 0 ? options.linger : kLibraryFlushMs / 1000.0;
        const bool flushed = library->flush(static_cast<unsigned int>(seconds * 1000));
        const unsigned int pending = library->pendingBytes();
        const unsigned int lost = library->lostMessages();
        output.reset();
        Logger::reset(false);
        if (lost != 0)
            return fail(std::to_string(lost) + " records were lost: libdlt refused them");
        if (!flushed) {
            char waited[32];
            snprintf(waited, sizeof waited, "%g", seconds);
            return fail("libdlt still held " + std::to_string(pending) +
                        " bytes of records for the DLT daemon after " + waited +
                        " s (is dlt-daemon running, and DLT_PIPE_DIR its FIFO directory?)");
        }
        return 0;
    }
    if (isNetworkOutput(options)) {
        linger(options);
        const std::string loss = networkLoss(options);
        output.reset();
        Logger::reset(false);
        return loss.empty() ? 0 : fail(loss);
    }
    linger(options);

    // Records of file and callback outputs are handed over at once; a non-empty queue means the
    // stream refused some, and the output counts what it failed to write.
    const unsigned int left = Logger::getLogQueueSize();
    // Messages of the library's own (announcements, reports) count when no record was lost.
    const unsigned long messagesLost = daemon ? 0 : streamLoss();
    output.reset();
    Logger::reset(false);
    if (daemonLost != 0) {
        return fail(std::to_string(daemonLost) + " records were lost: " +
                    (daemonGone ? "the DLT daemon stopped reading its FIFO"
                                : "the DLT daemon FIFO stayed full"));
    }
    if (streamLost != 0 || messagesLost != 0) {
        const std::string why = options.output == Options::Output::FILE
                                    ? "writing file '" + options.target + "' failed"
                                    : std::string("writing standard output failed");
        if (streamLost != 0)
            return fail(std::to_string(streamLost) + " records were lost: " + why);
        const char* whose = options.collectPort != 0
                                ? " messages (collected or the library's) were lost: "
                                : " messages of the library were lost: ";
        return fail(std::to_string(messagesLost) + whose + why);
    }
    if (left != 0)
        return fail(std::to_string(left) + " records were not handed to the output");
    return 0;
}
