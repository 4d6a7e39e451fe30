// qel-log: logs text records through the library, for shell scripts and for checking an
// installation.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include <boost/make_shared.hpp>

#include <qel/base/config/Configuration.h>
#include <qel/base/config/ConfigurationImpl.h>
#include <qel/base/log/Context.h>
#include <qel/base/log/DltDaemonLogger.h>
#include <qel/base/log/Logger.h>
#include <qel/base/log/ProcessState.h>

#include "Options.h"

namespace {

using qel::base::log::Logger;
using qel::tools::Options;

// Register with the output, carried along, no console echo: standard output may carry the
// callback's hex lines.
constexpr unsigned int kOutputMask = 0xC00;
// All five levels on, register and carried-along bits, no echo.
constexpr unsigned int kContextMask = 0xC1F;
constexpr unsigned short kContainerSize = 1024;
constexpr unsigned int kQueueCapacity = 1000;
// A record that finds the daemon FIFO full is tried again for about two seconds.
constexpr unsigned int kDaemonAttempts = 2000;
constexpr unsigned int kDaemonRetryUs = 1000;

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

// The server output reads its local address from section "main" of the process configuration.
void bindServerTo(const std::string& address) {
    auto config = boost::make_shared<qel::base::config::ConfigurationImpl>();
    config->loadString("[main]\nsocket_bind_address=" + address + "\n");
    qel::base::config::Configuration::setPointer(config);
}

bool startOutput(const Options& o, std::string& error) {
    switch (o.output) {
        case Options::Output::FILE:
            if (!canWrite(o.target)) {
                error = "cannot write file '" + o.target + "'";
                return false;
            }
            return Logger::startFile(o.target, true) || (error = "file output failed", false);
        case Options::Output::CALLBACK:
            return Logger::startCallback(&printHex) || (error = "callback output failed", false);
        case Options::Output::SERVER:
            if (!o.bindAddress.empty())
                bindServerTo(o.bindAddress);
            if (Logger::startServer(o.port, o.storageHeaders))
                return true;
            error = o.bindAddress.empty()
                        ? "cannot serve on port " + std::to_string(o.port) + " (in use?)"
                        : "cannot serve on " + o.bindAddress + " port " + std::to_string(o.port) +
                              " (in use, or not a local address?)";
            return false;
        case Options::Output::CLIENT:
            if (Logger::startClient(o.target, o.port, o.storageHeaders))
                return true;
            error = "cannot start the client output to " + o.target + ":" + std::to_string(o.port);
            return false;
        case Options::Output::DAEMON: {
            bool started = Logger::startDaemon(o.target);
            auto* daemon =
                dynamic_cast<qel::base::log::DltDaemonLogger*>(Logger::getMessageLogger().get());
            if (started && daemon && daemon->isOpen())
                return true;
            error = "cannot open DLT daemon FIFO '" + (daemon ? daemon->pipePath() : o.target) +
                    "' (is dlt-daemon running?)";
            return false;
        }
    }
    return false;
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
    return o.output == Options::Output::SERVER || o.output == Options::Output::CLIENT;
}

// After the last record: a server keeps serving for the whole time (viewers may still come); a
// client keeps trying to deliver and stops early once nothing is kept or in flight.
void linger(const Options& o) {
    const double seconds = o.linger >= 0 ? o.linger : (isNetworkOutput(o) ? 2.0 : 0.0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (o.output == Options::Output::CLIENT && Logger::isConnected() &&
            Logger::getLogQueueSize() == 0 && Logger::getPendingMessages() == 0)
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
    const std::string peer = o.target + ":" + std::to_string(o.port);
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
    // Before the logger exists the process-wide mask still has console echo on; the logger's
    // own first records must not reach standard output either.
    qel::base::log::state::setOutputMask(kOutputMask);
    if (!Logger::create(options.application, options.description, options.ecu, nullptr, kOutputMask,
                        kContainerSize, kQueueCapacity, true, false))
        return fail("cannot create the logger");
    if (!startOutput(options, error)) {
        Logger::reset(false);
        return fail(error);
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
    auto logOnce = [&](const std::string& text) {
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
    if (!options.texts.empty()) {
        for (const auto& text : options.texts)
            logAll(text);
    } else {
        std::string line;
        while (std::getline(std::cin, line))
            logAll(line);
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
        return fail(std::to_string(messagesLost) + " messages of the library were lost: " + why);
    }
    if (left != 0)
        return fail(std::to_string(left) + " records were not handed to the output");
    return 0;
}
