#pragma once

#include <boost/shared_ptr.hpp>

#include <qel/base/basics/Export.h>

namespace qel::base::log {

class IMessageLogger;

// Chooses the message logger a record goes to: the active one, or else the startup logger.
class QEL_EXPORT LogBag {
public:
    // The active message logger; without one, the startup logger (created at most once per
    // process, and only when createStartup is true). May be empty.
    static boost::shared_ptr<IMessageLogger> GetIMessageLogger(bool createStartup);
    // Replays the startup logger into `logger` and makes it the active one.
    static void setIMessageLogger(boost::shared_ptr<IMessageLogger> logger);

    static bool m_StartupLoggerInitilized;
};

}  // namespace qel::base::log
