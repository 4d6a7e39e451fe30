/*
 * Creates contexts behind the interface, named either by a type or by a string, and translates
 * levels into severities and severities into printable names.
 */
#include <qel/base/log/IContext.h>

#include <boost/make_shared.hpp>

#include <qel/base/log/ContextImplementation.h>

namespace qel::base::log {

IContext::~IContext() = default;

boost::shared_ptr<IContext> IContext::create(const std::type_info& type, const char* suffix,
                                             unsigned int mask) {
    return boost::make_shared<ContextImplementation>(type, suffix, mask);
}

boost::shared_ptr<IContext> IContext::create(const char* name, const char* suffix,
                                             unsigned int mask) {
    return boost::make_shared<ContextImplementation>(name, suffix, mask);
}

int IContext::severityOf(unsigned int level) {
    // Indexed by level - 1. Levels 2, 4, 8 and 16 give 3, 2, 1 and 6; the rest give 5, including
    // combinations such as 6 (2 and 4 together).
    static const int kTable[16] = {5, 3, 5, 2, 5, 5, 5, 1, 5, 5, 5, 5, 5, 5, 5, 6};
    // The lower bound keeps level 0 from wrapping around to a huge index.
    return (level >= 1 && level <= 16) ? kTable[level - 1] : 5;
}

const char* IContext::severityName(int severity) {
    switch (severity) {
        case -1:
            return "NONE";
        case 1:
            return "FATAL";
        case 2:
            return "ERROR";
        case 3:
            return "WARN";
        case 4:
            return "INFO";
        case 5:
            return "DEBUG";
        case 6:
            return "VERBOSE";
        default:
            return "?";
    }
}

}  // namespace qel::base::log
