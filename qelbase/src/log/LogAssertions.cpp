/*
 * Turns failed assertions into log records on two contexts of their own. assertFatal ends the
 * process after its report, while assertReport returns to the caller. Both build the text with
 * extraText and share one limiter, so repeats are counted across the two. A counter for each kind
 * keeps an assertion that fails during a report from starting another report.
 */
#include <qel/base/log/LogAssertions.h>

#include <stdlib.h>

#include <atomic>
#include <string>

#include <qel/base/log/Context.h>
#include <qel/base/log/Limiters.h>
#include <qel/base/log/ProcessState.h>

namespace qel::base::log {

namespace {

const char kReportFormat[] = "ASSERTION FAILED in %s(%d) expression: %s %s";
const char kStackText[] = "Creating callstack dump not implemented\n";

// These atomics are constant-initialised, so an assertion failing during another file's static
// initialisation finds them ready.
std::atomic<int> s_FatalInProgress{0};
std::atomic<int> s_ReportInProgress{0};
std::atomic<bool> s_DumpCallStack{false};
std::atomic<int> s_AssertionMode{1};

// The reports' contexts and limiter are never destroyed: an assertion may fail while the
// process exits.
Context& fatalContext() {
    // Created on first use, so an assertion that fails before s_CreateContexts is constructed
    // still gets its context.
    static Context* const context =
        new ContextStandard("qel::base::log::FATAL", IContext::DEFAULT_MASK, nullptr);
    return *context;
}

Context& assertionContext() {
    static Context* const context =
        new ContextStandard("qel::base::log::ASSERTION", IContext::DEFAULT_MASK, nullptr);
    return *context;
}

// Drops a report only when it repeats the previous one exactly and is not the 1st, 2nd, 4th,
// 8th ... report.
Limiter* assertionLimiter() {
    static Limiter* const limiter =
        new LimiterANDContainer(new LimitSame(), new LimitExponentially());
    return limiter;
}

std::string extraText(const char* message, const char* stackSeparator) {
    std::string extra;
    // The message "queue full" becomes "(queue full)"; a null message adds nothing.
    if (message) {
        extra += "(";
        extra += message;
        extra += ")";
    }
    if (s_DumpCallStack.load()) {
        extra += stackSeparator;
        extra += kStackText;
    }
    return extra;
}

// Created during static initialisation, like the library's other process-wide contexts.
struct AssertionContexts {
    AssertionContexts() {
        fatalContext();
        assertionContext();
    }
} s_CreateContexts;

}  // namespace

int assertFatal(const char* file, int line, const char* expression, const char* message) {
    // Returns only when a fatal report is already running, on this thread or another. The first
    // caller never lowers the counter, because it ends in abort.
    if (s_FatalInProgress.fetch_add(1) != 0) {
        s_FatalInProgress.fetch_sub(1);
        return 0;
    }
    const std::string extra = extraText(message, " \n");
    Limiter* limiter = assertionLimiter();
    fatalContext().report(limiter, kReportFormat, file, line, expression, extra.c_str());
    // Reached even when the limiter drops the record.
    abort();
}

int assertReport(const char* file, int line, const char* expression, const char* message) {
    // After shutdown nothing is logged, and the result is 1 instead of 0.
    if (state::isShutDown())
        return 1;
    // A failure inside the report, or on another thread meanwhile, is skipped without a record;
    // otherwise a failing log path would recurse without end.
    if (s_ReportInProgress.fetch_add(1) == 0) {
        const std::string extra = extraText(message, "\n");
        Limiter* limiter = assertionLimiter();
        assertionContext().report(limiter, kReportFormat, file, line, expression, extra.c_str());
        (void)assertionMode();
    }
    s_ReportInProgress.fetch_sub(1);
    return 0;
}

void setAssertionMode(int mode) {
    s_AssertionMode.store(mode);
}
int assertionMode() {
    return s_AssertionMode.load();
}
void setDumpCallStackOnAssertion(bool on) {
    s_DumpCallStack.store(on);
}
bool dumpCallStackOnAssertion() {
    return s_DumpCallStack.load();
}

}  // namespace qel::base::log
