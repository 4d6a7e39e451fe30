#pragma once

#include <qel/base/basics/Export.h>

namespace qel::base::log {

// Reports a failed invariant as a FATAL record and aborts. Returns 0 only when another fatal
// report is already in progress (that one aborts).
QEL_EXPORT int assertFatal(const char* file, int line, const char* expression, const char* message);
// The same report through a separate context; returns.
QEL_EXPORT int assertReport(const char* file, int line, const char* expression,
                            const char* message);

// Assertion mode (0 none, 1 once, 2 all) and the stack switch, set from the configuration.
QEL_EXPORT void setAssertionMode(int mode);
QEL_EXPORT int assertionMode();
QEL_EXPORT void setDumpCallStackOnAssertion(bool on);
QEL_EXPORT bool dumpCallStackOnAssertion();

}  // namespace qel::base::log

// Active in every build.
#define QEL_ASSERT(expr) \
    ((expr) ? (void)0 : (void)::qel::base::log::assertFatal(__FILE__, __LINE__, #expr, nullptr))
#define QEL_ASSERT_MSG(expr, message) \
    ((expr) ? (void)0 : (void)::qel::base::log::assertFatal(__FILE__, __LINE__, #expr, (message)))
#define QEL_ASSERT_REPORT(expr, message) \
    ((expr) ? (void)0 : (void)::qel::base::log::assertReport(__FILE__, __LINE__, #expr, (message)))
