#include <qel/base/log/LogBag.h>

#include <atomic>

#include <boost/pointer_cast.hpp>

#include <qel/base/log/IMessageLogger.h>
#include <qel/base/log/ProcessState.h>
#include <qel/base/log/StartupLogger.h>

#include "log/ProcessStateInternal.h"

namespace qel::base::log {

namespace {

constexpr unsigned int kStartupCapacity = 1000;

std::atomic<IMessageLogger*> s_ActiveLogger{nullptr};

}  // namespace

bool LogBag::m_StartupLoggerInitilized = false;

IMessageLogger* LogBag::activeLogger() {
    return s_ActiveLogger.load(std::memory_order_acquire);
}

boost::shared_ptr<IMessageLogger> LogBag::GetIMessageLogger(bool createStartup) {
    os::ScopedLock lock(GetLogMutex());
    if (GetMessageLogger())
        return GetMessageLogger();
    boost::shared_ptr<IMessageLogger>& startup = GetStartupMessageLogger();
    if (!startup && createStartup && !m_StartupLoggerInitilized) {
        startup = StartupLogger::create(kStartupCapacity);
        m_StartupLoggerInitilized = true;
        bumpMessageLoggerGeneration();
    }
    return startup;
}

void LogBag::setIMessageLogger(boost::shared_ptr<IMessageLogger> logger) {
    os::ScopedLock lock(GetLogMutex());
    boost::shared_ptr<StartupLogger> startup =
        boost::dynamic_pointer_cast<StartupLogger>(GetStartupMessageLogger());
    if (startup && logger)
        startup->flush(logger);
    boost::shared_ptr<IMessageLogger>& current = GetMessageLogger();
    retireMessageLogger(current);
    current = logger;
    s_ActiveLogger.store(logger.get(), std::memory_order_release);
    bumpMessageLoggerGeneration();
}

}  // namespace qel::base::log
