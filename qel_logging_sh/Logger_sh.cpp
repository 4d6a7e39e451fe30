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

constexpr unsigned short kDefaultContainerSize = 10024;
constexpr unsigned int kDefaultBuffer = 10000;

LoggerImplementation* logger() {
    return GetLogger().get();
}

}  // namespace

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
            return false;
        }
    }
    return GetLogger() != nullptr;
}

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
        for (unsigned i = 0; i < definitions.count(); ++i)
            contexts.push_back(definitions.getString(i, ""));
        return create(application, description, ecu, &contexts, output, containerSize, buffer,
                      logContextHash, external);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool Logger::startDaemon(const std::string& pipe) {
    return logger() != nullptr && logger()->startDaemon(pipe);
}

bool Logger::startAnyLogger(boost::shared_ptr<IMessageLogger> messageLogger) {
    return logger() != nullptr && logger()->startAnyLogger(std::move(messageLogger));
}

bool Logger::startFile(const std::string& path, bool withStorageHeader) {
    return logger() != nullptr && logger()->startFile(path, withStorageHeader);
}

bool Logger::startCallback(LogCallback callback) {
    return logger() != nullptr && logger()->startCallback(callback);
}

bool Logger::startServer(unsigned short port, bool withStorageHeader) {
    return logger() != nullptr && logger()->startServer(port, withStorageHeader);
}

bool Logger::startClient(const std::string& host, unsigned short port, bool withStorageHeader) {
    return logger() != nullptr && logger()->startClient(host, port, withStorageHeader);
}

bool Logger::startIPCClient(const std::string& host, unsigned short port) {
    return logger() != nullptr && logger()->startIPCClient(host, port);
}

bool Logger::startIPCServer(unsigned short port) {
    return logger() != nullptr && logger()->startIPCServer(port);
}

bool Logger::isCollecting() {
    return logger() != nullptr && logger()->isCollecting();
}

bool Logger::finishInit() {
    return logger() != nullptr && logger()->finishInit();
}

unsigned int Logger::getLogQueueSize() {
    return logger() != nullptr ? logger()->getLogQueueSize() : 0;
}

unsigned int Logger::getLostMessages() {
    return logger() != nullptr ? logger()->getLostMessages() : 0;
}

unsigned int Logger::getPendingMessages() {
    return logger() != nullptr ? logger()->getPendingMessages() : 0;
}

bool Logger::isConnected() {
    return logger() != nullptr && logger()->isConnected();
}

boost::shared_ptr<IMessageLogger> Logger::getMessageLogger() {
    if (logger() == nullptr)
        return boost::shared_ptr<IMessageLogger>();
    return logger()->getMessageLogger();
}

void Logger::reset(bool) {
    boost::shared_ptr<LoggerImplementation> released;
    released.swap(GetLogger());
}

std::string Logger::getVersionName() {
    return QEL_BUILD_RELEASE_TAG;
}

void Logger::setLoggingImplementation(boost::shared_ptr<IContextLogging> registry) {
    ContextImplementation::setLoggingImplementation(std::move(registry));
}

boost::shared_ptr<IContextLogging> Logger::getLoggingImplementation() {
    os::ScopedLock lock(GetLogMutex());
    return GetLoggingImplementationSlot();
}

}  // namespace qel::base::log
