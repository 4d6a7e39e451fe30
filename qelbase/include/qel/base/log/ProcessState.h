#pragma once

#include <atomic>
#include <string>

#include <boost/shared_ptr.hpp>

#include <qel/base/basics/Export.h>
#include <qel/base/os/Mutex.h>

namespace qel::base::log {

class IContextLogging;
class IMessageLogger;
class LoggerImplementation;

// Members of the process-wide logging object, constructed on first use and destroyed at exit
// (the shut-down flag is set first).
QEL_EXPORT boost::shared_ptr<LoggerImplementation>& GetLogger();
QEL_EXPORT boost::shared_ptr<IMessageLogger>& GetMessageLogger();
QEL_EXPORT boost::shared_ptr<IMessageLogger>& GetStartupMessageLogger();
// "LogMutex": guards the registry, its tables, the pending list and the message-logger slots.
QEL_EXPORT os::Mutex& GetLogMutex();

QEL_EXPORT void setLogContainerMaxSize(unsigned short size);

// The process-wide values. Plain statics, usable before the object above exists; written during
// start-up (Logger creation), read everywhere.
namespace state {

QEL_EXPORT unsigned int outputMask();
QEL_EXPORT void setOutputMask(unsigned int mask);

QEL_EXPORT unsigned short logContainerMaxSize();
QEL_EXPORT void storeLogContainerMaxSize(unsigned short size);

QEL_EXPORT bool eagerResolution();
QEL_EXPORT void setEagerResolution(bool on);

QEL_EXPORT bool externalDltConfiguration();
QEL_EXPORT void setExternalDltConfiguration(bool on);

// ECU and application ids ("----" until a logger is created). They are replaced as a pair and
// never changed in place: a reference stays valid for the length of a record, or until the next
// change for code outside records (copy it to keep it longer).
QEL_EXPORT const std::string& ecuId();
QEL_EXPORT const std::string& applicationId();
QEL_EXPORT void setIdentity(const std::string& ecu, const std::string& application);
QEL_EXPORT void setEcuId(const std::string& id);
QEL_EXPORT void setApplicationId(const std::string& id);

// Seed of the context-id hash: the hash of the application id with seed 0.
QEL_EXPORT unsigned int hashSeed();
QEL_EXPORT void setHashSeed(unsigned int seed);

// Set when the process-wide object is destroyed at exit; afterwards contexts and the registry
// skip all registry work.
QEL_EXPORT bool isShutDown();

// The process id, read once and refreshed in a forked child.
QEL_EXPORT unsigned int processId();

// The echo mutex: serialises limiter decisions and echo lines.
QEL_EXPORT os::Mutex& echoMutex();

// Incremented whenever a new message logger is installed.
QEL_EXPORT unsigned int messageLoggerGeneration();

}  // namespace state
}  // namespace qel::base::log
