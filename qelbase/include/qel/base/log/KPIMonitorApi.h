#pragma once

#include <qel/base/basics/Export.h>

namespace qel::base::log {

// Measures a named activity: start and end, intermediate points, information points and the
// rate of events. The slot order is part of the library's binary interface.
class QEL_EXPORT KPIMonitorApi {
public:
    virtual ~KPIMonitorApi() {}
    virtual void info(const char* text) = 0;
    virtual void start(const char* text) = 0;
    virtual void mean(const char* text) = 0;
    virtual void end(const char* text) = 0;
    virtual bool isStarted() = 0;
    virtual void startRate(unsigned int window, unsigned int intervalMs, const char* text) = 0;
    virtual void tick() = 0;
    virtual void stopRate() = 0;
    virtual bool isRateActive() = 0;
    virtual void flush() = 0;
};

}  // namespace qel::base::log
