// The static Logger facade: forwards to the process's LoggerImplementation.
#include <qel/base/log/Logger.h>

#include <new>
#include <vector>

#include <boost/make_shared.hpp>

#include <qel/base/config/Section.h>
#include <qel/base/config/Value.h>
#include <qel/base/log/ContextImplementation.h>
#include <qel/base/log/IContextLogging.h>
#include <qel/base/log/IMessageLogger.h>
#include <qel/base/log/LoggerImplementation.h>
#include <qel/base/log/ProcessState.h>
#include <qel/base/version/BuildInfo.h>

#include "log/ProcessStateInternal.h"

namespace qel::base::log {

namespace {

// These two stand in only when a configuration section lacks the setting; callers of the other
// create overload pass their own values.
constexpr unsigned short kDefaultContainerSize = 10024;
constexpr unsigned int kDefaultBuffer = 10000;

// A reference for the length of one call: an application's callback may call Logger::reset
// while the operation that installed it is still running (the startup records are replayed into
// it), and the logger must outlive that operation.
boost::shared_ptr<LoggerImplementation> logger() {
    // The copy is empty before create and after reset, which is why the forwarders below test it
    // before use.
    return GetLogger();
}

}  // namespace

// Only the first call builds a logger. While one exists, a further call ignores its arguments and
// still returns true: a second create with another ECU keeps the first ECU. After reset, create
// builds afresh.
bool Logger::create(const std::string& application, const std::string& description,
                    const std::string& ecu, const std::vector<std::string>* contexts,
                    unsigned int output, unsigned short containerSize, unsigned int buffer,
                    bool logContextHash, bool enableExternalDltConfiguration) {
    if (!GetLogger()) {
        try {
            GetLogger() = boost::make_shared<LoggerImplementation>(
                application, description, ecu, contexts, output, containerSize, buffer,
                logContextHash, enableExternalDltConfiguration);
        } catch (const std::bad_alloc&) {
            // The assignment never happened, so the slot is still empty and create can be tried
            // again. Other exceptions reach the caller.
            return false;
        }
    }
    return GetLogger() != nullptr;
}

// Reads the settings and leaves the building to the overload above, so they have no effect while a
// logger exists. A section with neither ContainerSize nor Buffer gives 10024 and 10000.
bool Logger::create(const config::Section& section) {
    try {
        const std::string ecu = section.getString("ECU", "ECU?");
        const std::string application = section.getString("Application", "?");
        const std::string description = section.getString("AppDescription", "-?-");
        const unsigned int output = section.getValue("Output").getHex(0, 0);
        const unsigned short containerSize =
            section.getValue("ContainerSize").getUShort(0, kDefaultContainerSize);
        const unsigned int buffer = section.getUInt("Buffer", kDefaultBuffer);
        const bool logContextHash = section.getBool("LogContextHash", true);
        const bool external = section.getBool("EnableExternalDltConfiguration", false);
        std::vector<std::string> contexts;
        const config::Value definitions = section.getValue("Context");
        // Each value of the Context setting becomes one element; without values the logger gets an
        // empty vector, not a null pointer.
        for (unsigned i = 0; i < definitions.count(); ++i)
            contexts.push_back(definitions.getString(i, ""));
        // The vector dies when this function returns, so its address is good only during the call.
        return create(application, description, ecu, &contexts, output, containerSize, buffer,
                      logContextHash, external);
    } catch (const std::bad_alloc&) {
        // Covers allocations made while reading the settings; the inner create handles its own.
        return false;
    }
}

// As in the other start operations, false means either that there is no logger or that the logger
// refused.
bool Logger::startDaemon(const std::string& pipe) {
    const auto held = logger();
    return held && held->startDaemon(pipe);
}

bool Logger::startAnyLogger(boost::shared_ptr<IMessageLogger> messageLogger) {
    const auto held = logger();
    return held && held->startAnyLogger(std::move(messageLogger));
}

bool Logger::startFile(const std::string& path, bool withStorageHeader) {
    const auto held = logger();
    return held && held->startFile(path, withStorageHeader);
}

bool Logger::startCallback(LogCallback callback) {
    const auto held = logger();
    // If the callback calls reset in here, the slot is emptied but held still owns the logger,
    // which is destroyed at the earliest when this function returns.
    return held && held->startCallback(callback);
}

bool Logger::startServer(unsigned short port, bool withStorageHeader) {
    const auto held = logger();
    return held && held->startServer(port, withStorageHeader);
}

bool Logger::startClient(const std::string& host, unsigned short port, bool withStorageHeader) {
    const auto held = logger();
    return held && held->startClient(host, port, withStorageHeader);
}

bool Logger::startIPCClient(const std::string& host, unsigned short port) {
    const auto held = logger();
    return held && held->startIPCClient(host, port);
}

bool Logger::startIPCServer(unsigned short port) {
    const auto held = logger();
    return held && held->startIPCServer(port);
}

bool Logger::isCollecting() {
    const auto held = logger();
    return held && held->isCollecting();
}

bool Logger::finishInit() {
    const auto held = logger();
    return held && held->finishInit();
}

// Zero also stands for no logger, here and in the next two counters.
unsigned int Logger::getLogQueueSize() {
    const auto held = logger();
    return held ? held->getLogQueueSize() : 0;
}

unsigned int Logger::getLostMessages() {
    const auto held = logger();
    return held ? held->getLostMessages() : 0;
}

unsigned int Logger::getPendingMessages() {
    const auto held = logger();
    return held ? held->getPendingMessages() : 0;
}

bool Logger::isConnected() {
    const auto held = logger();
    return held && held->isConnected();
}

boost::shared_ptr<IMessageLogger> Logger::getMessageLogger() {
    const auto held = logger();
    // The result is a shared pointer of its own, so it stays usable after held is released.
    return held ? held->getMessageLogger() : boost::shared_ptr<IMessageLogger>();
}

void Logger::reset(bool) {
    boost::shared_ptr<LoggerImplementation> released;
    // Swapping empties the slot before the logger's destructor can run, so code called from that
    // destructor finds no logger instead of a half-destroyed one. An operation still holding a
    // reference delays the destruction until it ends. With no logger this does nothing.
    released.swap(GetLogger());
}

std::string Logger::getVersionName() {
    return QEL_BUILD_RELEASE_TAG;
}

// The registry is kept apart from the logger, so it can be set before create and reset leaves it
// in place.
void Logger::setLoggingImplementation(boost::shared_ptr<IContextLogging> registry) {
    ContextImplementation::setLoggingImplementation(std::move(registry));
}

boost::shared_ptr<IContextLogging> Logger::getLoggingImplementation() {
    os::ScopedLock lock(GetLogMutex());
    // The returned pointer is copied before the lock is released, so the caller can use it without
    // the mutex.
    return GetLoggingImplementationSlot();
}

}  // namespace qel::base::log
