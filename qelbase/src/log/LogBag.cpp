#include <qel/base/log/LogBag.h>

#include <boost/pointer_cast.hpp>

#include <qel/base/log/IMessageLogger.h>
#include <qel/base/log/ProcessState.h>
#include <qel/base/log/StartupLogger.h>

#include "log/ProcessStateInternal.h"
#include "log/RecordSection.h"

namespace qel::base::log {

namespace {

constexpr unsigned int kStartupCapacity = 1000;

}  // namespace

bool LogBag::m_StartupLoggerInitilized = false;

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
    boost::shared_ptr<IMessageLogger> replaced;
    {
        os::ScopedLock lock(GetLogMutex());
        boost::shared_ptr<StartupLogger> startup =
            boost::dynamic_pointer_cast<StartupLogger>(GetStartupMessageLogger());
        if (startup && logger)
            startup->flush(logger);
        GetMessageLogger() = std::move(logger);
        replaced = publishMessageLoggerLocked();
    }
    // Records on other threads may still be inside the replaced logger: it is destroyed once
    // they have ended, so its descriptor and queue go with it instead of staying until exit.
    if (replaced)
        retireAfterRecords(std::move(replaced));
}

}  // namespace qel::base::log
