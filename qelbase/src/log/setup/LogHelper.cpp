#include <qel/base/log/LogHelper.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include <map>

#include <boost/make_shared.hpp>

#include <qel/base/config/Configuration.h>
#include <qel/base/config/Section.h>
#include <qel/base/config/SplitSpec.h>
#include <qel/base/config/Value.h>
#include <qel/base/log/DltLibraryLogger.h>
#include <qel/base/log/IContextLogging.h>
#include <qel/base/log/LogAssertions.h>
#include <qel/base/log/Logger.h>
#include <qel/base/log/ProcessState.h>
#include <qel/base/os/Mutex.h>
#include <qel/base/version/Tag.h>
#include "log/ClassContext.h"
#include "os/IThread.h"

namespace qel::base::log {

bool LogHelper::s_LoggerOwner = false;

namespace {

// A refused configuration value is shown on standard error up to this many characters.
constexpr size_t kShownValueLength = 64;

// The callbacks the application registered, by name. Never destroyed: an initialisation may
// run from a static initialiser of another unit, or while the process exits.
struct CallbackTable {
    os::Mutex mutex{"LogHelperCallbacks"};
    std::map<std::string, LogCallback> callbacks;
};

CallbackTable& callbackTable() {
    static CallbackTable* const table = new CallbackTable();
    return *table;
}

LogCallback registeredCallback(const std::string& name) {
    CallbackTable& table = callbackTable();
    os::ScopedLock lock(table.mutex);
    const auto found = table.callbacks.find(name);
    return found != table.callbacks.end() ? found->second : nullptr;
}

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A value from a file or a command line, fit for one line of standard error.
std::string shown(const std::string& value) {
    std::string out;
    for (const char c : value) {
        if (out.size() == kShownValueLength) {
            out += "...";
            break;
        }
        out += c >= 0x20 && c < 0x7f ? c : '?';
    }
    return out;
}

bool sameWord(const std::string& word, const char* expected) {
    return strcasecmp(word.c_str(), expected) == 0;
}

int assertionModeOf(const std::string& text) {
    if (sameWord(text, "all") || sameWord(text, "true"))
        return 2;
    if (sameWord(text, "none") || sameWord(text, "false"))
        return 0;
    return 1;
}

void dropLoggerAtExit() {
    if (!LogHelper::s_LoggerOwner)
        return;
    Logger::setLoggingImplementation(boost::shared_ptr<IContextLogging>());
    Logger::reset(true);
}

void registerExitHookOnce() {
    // The process-wide logging object is built before the handler is registered, so that it is
    // destroyed only after the handler ran.
    GetLogMutex();
    static const bool registered = ::atexit(&dropLoggerAtExit) == 0;
    (void)registered;
}

// True when an earlier initialisation started an output, or a registry exists although nothing
// was buffered yet: this one then stops after its warning.
bool alreadyInitialized() {
    if (!Logger::getLoggingImplementation())
        return false;
    bool fully = false;
    bool startup = false;
    {
        os::ScopedLock lock(GetLogMutex());
        fully = GetMessageLogger() != nullptr;
        startup = GetStartupMessageLogger() != nullptr;
    }
    if (fully) {
        classContext<LogHelper>().warn("initializeLogging() ignored, already initilized (fully)");
        return true;
    }
    if (!startup) {
        classContext<LogHelper>().warn("initializeLogging() ignored, already initilized (startup)");
        return true;
    }
    return false;
}

// "HOST:PORT" of the client outputs: host "" and port 0 where a part is missing.
void endpointOf(const config::Value& words, std::string& host, unsigned short& port) {
    const config::Value parts = words.split(config::SplitSpec(":"), 1);
    host = parts.getString(0, "");
    port = parts.getUShort(1, 0);
}

// The daemon and genivi outputs need the output mask's 0x400: without it the daemon output
// opens no FIFO and libdlt gets nothing, so every record would be lost.
bool registerBitSet(const char* word) {
    const unsigned int mask = state::outputMask();
    if ((mask & IContext::MASK_REGISTER) != 0)
        return true;
    fprintf(stderr,
            "Logger '%s' needs 0x400 (register with the DLT output) in Output, which is %x; no "
            "output started\n",
            word, mask);
    return false;
}

void startLibraryLogger(const config::Section& section) {
    if (!registerBitSet("genivi"))
        return;
    Logger::startAnyLogger(boost::make_shared<DltLibraryLogger>(
        section.getString("Application", "?"), section.getString("AppDescription", "-?-")));
}

// The output the words of the setting Logger name.
void startConfiguredLogger(const config::Section& section) {
    const config::Value words = section.getValue("Logger").split(config::SplitSpec(" ", true), 0);
    if (words.count() == 0)
        return;
    const std::string word = words.getString(0, "");
    std::string host;
    unsigned short port = 0;
    if (sameWord(word, "server")) {
        Logger::startServer(words.getUShort(1, 0), words.getBool(2, false));
    } else if (sameWord(word, "client")) {
        endpointOf(words, host, port);
        Logger::startClient(host, port, words.getBool(2, false));
    } else if (sameWord(word, "file")) {
        Logger::startFile(words.getString(1, ""), words.getBool(2, true));
    } else if (sameWord(word, "ipc-client")) {
        endpointOf(words, host, port);
        Logger::startIPCClient(host, port);
    } else if (sameWord(word, "daemon")) {
        if (registerBitSet("daemon"))
            Logger::startDaemon(words.getString(1, ""));
    } else if (sameWord(word, "genivi")) {
        startLibraryLogger(section);
    } else {
        fputs("given logger target not legal, use implicit the genivi dlt library as fallback\n",
              stderr);
        startLibraryLogger(section);
    }
}

// The setting LogCallback names a callback the application registered; a configuration never
// supplies code addresses. True when the setting chose the callback output, whether or not it
// could be started; an empty value chooses none and leaves the choice to Logger.
bool startConfiguredCallback(const config::Section& section) {
    if (!section.has("LogCallback"))
        return false;
    const std::string name = trimmed(section.getValue("LogCallback").getString(0, ""));
    if (name.empty())
        return false;
    const LogCallback callback = registeredCallback(name);
    if (callback == nullptr) {
        fprintf(stderr,
                "LogCallback '%s' is not a callback registered with LogHelper::registerCallback, "
                "no callback output started\n",
                shown(name).c_str());
        return true;
    }
    Logger::startCallback(callback);
    return true;
}

void printRequested() {
    if (config::Configuration::findSection("main").getBool("PrintVersion", false))
        version::Tag::logAll();
    if (config::Configuration::findSection("DLT").getBool("PrintConfig", false))
        config::Configuration::dump();
}

}  // namespace

void LogHelper::initializeLoggingFromString(const std::string& text, const std::string& name) {
    registerExitHookOnce();
    config::Configuration::loadString(text);
    initializeLogging(name);
}

void LogHelper::initializeLoggingFromFile(const std::string& path, const std::string& name) {
    registerExitHookOnce();
    config::Configuration::loadFile(path, false);
    initializeLogging(name);
}

void LogHelper::initializeLoggingFromCommandLine(int argc, char** argv, const std::string& name) {
    registerExitHookOnce();
    config::Configuration::parseCommandLine(argc, argv, true, true);
    const bool useProgramName = name.empty() && argc > 0 && argv != nullptr && argv[0] != nullptr;
    initializeLogging(useProgramName ? std::string(argv[0]) : name);
}

void LogHelper::initializeLogging(const std::string& name) {
    registerExitHookOnce();
    if (alreadyInitialized()) {
        printRequested();
        return;
    }
    if (!name.empty())
        os::IThread::setThreadName(static_cast<unsigned long>(pthread_self()), name);

    const config::Section& section = config::Configuration::findSection("DLT");
    setAssertionMode(assertionModeOf(section.getValue("DebugAssertions").getString(0, "once")));
    setDumpCallStackOnAssertion(
        section.getValue("DumpCallStackOnAssertion").getBool(0, dumpCallStackOnAssertion()));

    if (!GetLogger()) {
        if (!Logger::create(section)) {
            fputs("can't create logger with given DLT configuration\n", stderr);
            // A process that cannot log must not report success to whoever started it.
            exit(EXIT_FAILURE);
        }
        s_LoggerOwner = true;
    }

    if (!startConfiguredCallback(section) && s_LoggerOwner && section.has("Logger"))
        startConfiguredLogger(section);
    // Port 0 would listen on a port the system picks, which no other process could know.
    const unsigned short collectPort = section.getValue("Logger-IPC-Server").getUShort(0, 0);
    if (section.has("Logger-IPC-Server") && collectPort != 0)
        Logger::startIPCServer(collectPort);
    Logger::finishInit();
    printRequested();
}

bool LogHelper::registerCallback(const std::string& name, LogCallback callback) {
    if (name.empty() || callback == nullptr)
        return false;
    CallbackTable& table = callbackTable();
    os::ScopedLock lock(table.mutex);
    table.callbacks[name] = callback;
    return true;
}

}  // namespace qel::base::log
