// An application that sets up its logging from configuration, as most applications do, run by
// ConfigInitPeerTest in a process of its own for every case:
//
//     config_init_app file PATH               LogHelper::initializeLoggingFromFile
//     config_init_app cmdline [--S.K=V...]    LogHelper::initializeLoggingFromCommandLine
//
// A static initialiser writes "early 1" to "early 3" through two contexts before any output
// exists; after the initialisation the program writes "record 1" to "record 3", then waits until
// its output delivered them: libdlt's buffer drained into the daemon, or (with the environment
// variable CONFIG_APP_STOP_FILE) until the test has seen them at its peer and creates that file.
// Returning from main leaves the rest to the exit handler of the initialisation.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <typeinfo>

#include <qel/base/log/Context.h>
#include <qel/base/log/DltLibraryLogger.h>
#include <qel/base/log/LogHelper.h>
#include <qel/base/log/Logger.h>

using namespace qel::base::log;

namespace {

// Every level, registered with the output, no echo.
constexpr unsigned int kMask = 0xC1F;
constexpr auto kStopWait = std::chrono::seconds(60);
constexpr unsigned int kFlushMs = 10000;

struct BeforeMain {
    BeforeMain()
        : first("peer::EarlyFirst", kMask, nullptr), second("peer::EarlySecond", kMask, nullptr) {
        first.warn("early %d", 1);
        second.error("early %d", 2);
        first.debug("early %d", 3);
    }
    ContextStandard first;
    ContextStandard second;
};
BeforeMain g_Early;

void waitForStopFile(const char* path) {
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    while (::access(path, F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "file") == 0) {
        LogHelper::initializeLoggingFromFile(argv[2], "peer-main");
    } else if (argc >= 2 && strcmp(argv[1], "cmdline") == 0) {
        // The loader skips the first argument, as it skips a program's name.
        LogHelper::initializeLoggingFromCommandLine(argc - 1, argv + 1, "peer-main");
    } else {
        fprintf(stderr, "usage: config_init_app file PATH | cmdline [--SECTION.KEY=VALUE...]\n");
        return 2;
    }
    ContextStandard app("peer::App", kMask, nullptr);
    for (int i = 1; i <= 3; ++i)
        app.debug("record %d", i);

    const boost::shared_ptr<IMessageLogger> output = Logger::getMessageLogger();
    printf("owner %d output %s\n", LogHelper::s_LoggerOwner ? 1 : 0,
           output ? typeid(*output).name() : "none");
    if (auto* library = dynamic_cast<DltLibraryLogger*>(output.get()))
        printf("flushed %d\n", library->flush(kFlushMs) ? 1 : 0);
    if (const char* stopFile = ::getenv("CONFIG_APP_STOP_FILE"))
        waitForStopFile(stopFile);
    fflush(stdout);
    return 0;
}
