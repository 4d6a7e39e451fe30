#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

#include <qel/base/log/IContextLogging.h>
#include <qel/base/log/IMessageLogger.h>
#include <qel/base/log/LogBag.h>
#include <qel/base/log/Logger.h>
#include <qel/base/log/ProcessState.h>

namespace qel::test {

// Saves the process-wide logging state a test changes (message logger, registry, ECU and
// application ids, output mask, container size) and puts it back when the scope ends, so the
// tests of one program do not depend on each other's order.
class ScopedLoggingState {
public:
    ScopedLoggingState()
        : m_MessageLogger(base::log::LogBag::GetIMessageLogger(false)),
          m_Registry(base::log::Logger::getLoggingImplementation()),
          m_Ecu(base::log::state::ecuId()),
          m_Application(base::log::state::applicationId()),
          m_OutputMask(base::log::state::outputMask()),
          m_ContainerSize(base::log::state::logContainerMaxSize()) {}

    ~ScopedLoggingState() {
        using namespace base::log;
        if (m_Registry)
            Logger::setLoggingImplementation(m_Registry);
        if (m_MessageLogger)
            LogBag::setIMessageLogger(m_MessageLogger);
        state::setIdentity(m_Ecu, m_Application);
        state::setOutputMask(m_OutputMask);
        state::storeLogContainerMaxSize(m_ContainerSize);
    }

    ScopedLoggingState(const ScopedLoggingState&) = delete;
    ScopedLoggingState& operator=(const ScopedLoggingState&) = delete;

private:
    boost::shared_ptr<base::log::IMessageLogger> m_MessageLogger;
    boost::shared_ptr<base::log::IContextLogging> m_Registry;
    std::string m_Ecu;
    std::string m_Application;
    unsigned int m_OutputMask;
    unsigned short m_ContainerSize;
};

}  // namespace qel::test
