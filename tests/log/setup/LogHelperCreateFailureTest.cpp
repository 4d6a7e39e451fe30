// The initialisation when the logger cannot be created because memory ran out: no block as large
// as the logger can be had any more. Replaces the program's operator new, so it runs in a program
// of its own; allocations fail only inside the forked process of each case, only while a case
// asks for it.
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include <qel/base/config/Configuration.h>
#include <qel/base/log/LogHelper.h>
#include <qel/base/log/Logger.h>
#include <qel/base/log/LoggerImplementation.h>
#include <qel/base/log/ProcessState.h>

#include "support/ChildProcess.h"

namespace {

std::atomic<bool> g_FailAllocations{false};

void allowAllocations() {
    g_FailAllocations.store(false);
}

}  // namespace

void* operator new(size_t size) {
    if (size >= sizeof(qel::base::log::LoggerImplementation) &&
        g_FailAllocations.load(std::memory_order_relaxed))
        throw std::bad_alloc();
    if (void* p = std::malloc(size != 0 ? size : 1))
        return p;
    throw std::bad_alloc();
}

// Not inlined: the compiler would see free() meet a pointer from operator new.
__attribute__((noinline)) void operator delete(void* p) noexcept {
    std::free(p);
}

__attribute__((noinline)) void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

namespace {

using namespace qel::base;
using qel::test::ChildResult;
using qel::test::runInChild;

// Everything an initialisation looks up before it creates the logger exists before memory
// runs out; the handler lets the process exit normally.
void prepare() {
    config::Configuration::loadString("[DLT]\nApplication=NOMEM\nLogger=genivi\n");
    config::Configuration::findSection("DLT");
    config::Configuration::findSection("main");
    ::atexit(&allowAllocations);
}

}  // namespace

TEST(LogHelperCreateFailure, ProcessEndsWithAFailureStatusAndTheMessage) {
    ChildResult r = runInChild([] {
        prepare();
        g_FailAllocations.store(true);
        log::LogHelper::initializeLogging("");
        g_FailAllocations.store(false);
        ADD_FAILURE() << "initializeLogging returned without a logger";
        return 0;
    });
    EXPECT_EQ(r.status, EXIT_FAILURE) << r.err;
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.err, "can't create logger with given DLT configuration\n");
}

// Both forms of create report what they could not do instead of throwing.
TEST(LogHelperCreateFailure, CreateAnswersFalse) {
    ChildResult r = runInChild([] {
        prepare();
        const config::Section& section = config::Configuration::findSection("DLT");
        g_FailAllocations.store(true);
        const bool fromParameters =
            log::Logger::create("NOME", "no memory", "ECU9", nullptr, 0, 1024, 10, true, false);
        const bool fromSection = log::Logger::create(section);
        g_FailAllocations.store(false);
        EXPECT_FALSE(fromParameters);
        EXPECT_FALSE(fromSection);
        EXPECT_FALSE(log::GetLogger());
        // With memory back the same call succeeds.
        EXPECT_TRUE(log::Logger::create(section));
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}
