#include <qel/base/log/LogHelper.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include <algorithm>
#include <map>
#include <vector>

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
#include "strings/Levenshtein.h"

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

constexpr const char* kLoggerForms =
    "server PORT [FLAG], client HOST:PORT [FLAG], file PATH [FLAG], ipc-client HOST:PORT, "
    "daemon [PIPE], genivi";

// The keys of section "DLT" the library reads, and the include keys the loader takes.
constexpr const char* kKnownKeys[] = {
    "ECU",         "Application",    "AppDescription",    "Output",
    "ContainerSize", "Buffer",       "LogContextHash",    "EnableExternalDltConfiguration",
    "Context",     "DebugAssertions", "DumpCallStackOnAssertion", "LogCallback",
    "Logger",      "Logger-IPC-Server", "PrintConfig",    "include",
    "config",      "bincfg"};

std::vector<std::string> wordsOf(const std::string& value) {
    std::vector<std::string> words;
    size_t at = 0;
    while ((at = value.find_first_not_of(" \t", at)) != std::string::npos) {
        const size_t end = value.find_first_of(" \t", at);
        words.push_back(value.substr(at, end - at));
        at = end;
    }
    return words;
}

// A TCP port: decimal digits only, 1 to 65535.
bool portOf(const std::string& text, unsigned short& port) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long value = std::stoul(text);
    if (value == 0 || value > 65535)
        return false;
    port = static_cast<unsigned short>(value);
    return true;
}

// A flag as the configuration reads booleans: true, on, yes, false, off, no in any letter case,
// or a decimal number (non-zero is true).
bool flagOf(const std::string& text, bool& flag) {
    for (const char* word : {"true", "on", "yes"}) {
        if (sameWord(text, word))
            return flag = true;
    }
    for (const char* word : {"false", "off", "no"}) {
        if (sameWord(text, word)) {
            flag = false;
            return true;
        }
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    flag = text.find_first_not_of('0') != std::string::npos;
    return true;
}

// "HOST:PORT", split at the last colon (so that a bare IPv6 address keeps its own).
bool endpointOf(const std::string& word, std::string& host, unsigned short& port) {
    const size_t colon = word.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    host = word.substr(0, colon);
    return portOf(word.substr(colon + 1), port);
}

void startLibraryLogger(const config::Section& section) {
    Logger::startAnyLogger(boost::make_shared<DltLibraryLogger>(
        section.getString("Application", "?"), section.getString("AppDescription", "-?-")));
}

// The output the words of the setting Logger name; a malformed value starts none.
void startConfiguredLogger(const config::Section& section) {
    const std::string value = section.getValue("Logger").getString(0, "");
    if (wordsOf(value).empty())
        return;
    LogHelper::LoggerSetting setting;
    std::string error;
    if (!LogHelper::readLoggerSetting(value, setting, error)) {
        fprintf(stderr, "%s, no output started\n", error.c_str());
        return;
    }
    if (setting.fallback)
        fprintf(stderr, "%s\n", error.c_str());
    using Output = LogHelper::LoggerSetting::Output;
    switch (setting.output) {
        case Output::SERVER:
            Logger::startServer(setting.port, setting.storageHeaders);
            break;
        case Output::CLIENT:
            Logger::startClient(setting.target, setting.port, setting.storageHeaders);
            break;
        case Output::FILE:
            Logger::startFile(setting.target, setting.storageHeaders);
            break;
        case Output::IPC_CLIENT:
            Logger::startIPCClient(setting.target, setting.port);
            break;
        case Output::DAEMON:
            Logger::startDaemon(setting.target);
            break;
        case Output::GENIVI:
            startLibraryLogger(section);
            break;
    }
}

// A key of "DLT" the library does not read is most likely a misspelt one (Loger): it is named
// with the known key it is closest to, on standard error and at WARN.
void reportUnknownKeys(const config::Section& section) {
    const boost::shared_ptr<strings::ITextMetric> metric = strings::Levenshtein::create(64);
    for (const auto& entry : section.getValues()) {
        const std::string& key = entry.first;
        const char* closest = nullptr;
        unsigned int best = 256;
        for (const char* known : kKnownKeys) {
            if (sameWord(key, known)) {
                closest = nullptr;
                best = 0;
                break;
            }
            const unsigned int distance = metric->distance(key.c_str(), known);
            if (distance < best) {
                best = distance;
                closest = known;
            }
        }
        if (best == 0 || closest == nullptr)
            continue;
        // A suggestion only where the key is near one: a third of its letters changed, or two.
        const bool near = best <= std::max<size_t>(2, key.size() / 3);
        const std::string line = "unknown key '" + shown(key) + "' in section DLT ignored" +
                                 (near ? std::string(", did you mean '") + closest + "'?" : "");
        fprintf(stderr, "%s\n", line.c_str());
        classContext<LogHelper>().warn("%s", line.c_str());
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
    reportUnknownKeys(section);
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

bool LogHelper::readLoggerSetting(const std::string& value, LoggerSetting& setting,
                                  std::string& error) {
    setting = LoggerSetting();
    error.clear();
    const std::vector<std::string> words = wordsOf(value);
    auto refuse = [&](const char* why) {
        error = "Logger '" + shown(value) + "' " + why + " (valid: " + kLoggerForms + ")";
        return false;
    };
    if (words.empty())
        return refuse("names no output");
    using Output = LoggerSetting::Output;
    const std::string& word = words[0];
    size_t taken = 1;
    if (sameWord(word, "server") || sameWord(word, "client") || sameWord(word, "ipc-client")) {
        const bool server = sameWord(word, "server");
        const bool ipc = sameWord(word, "ipc-client");
        setting.output = server ? Output::SERVER : ipc ? Output::IPC_CLIENT : Output::CLIENT;
        if (words.size() < 2)
            return refuse(server ? "needs a port" : "needs HOST:PORT");
        if (server ? !portOf(words[1], setting.port)
                   : !endpointOf(words[1], setting.target, setting.port))
            return refuse(server ? "has no port from 1 to 65535"
                                 : "has no HOST:PORT with a port from 1 to 65535");
        taken = ipc ? 2 : 3;
        if (!ipc && words.size() > 2 && !flagOf(words[2], setting.storageHeaders))
            return refuse("has a flag that is not true or false");
    } else if (sameWord(word, "file")) {
        setting.output = Output::FILE;
        setting.storageHeaders = true;
        if (words.size() < 2)
            return refuse("needs a path");
        setting.target = words[1];
        taken = 3;
        if (words.size() > 2 && !flagOf(words[2], setting.storageHeaders))
            return refuse("has a flag that is not true or false");
    } else if (sameWord(word, "daemon")) {
        setting.output = Output::DAEMON;
        if (words.size() > 1)
            setting.target = words[1];
        taken = 2;
    } else if (sameWord(word, "genivi")) {
        setting.output = Output::GENIVI;
    } else {
        setting.output = Output::GENIVI;
        setting.fallback = true;
        error = "given logger target not legal, use implicit the genivi dlt library as fallback: "
                "Logger '" + shown(value) + "' names none of " + kLoggerForms;
        return true;
    }
    if (words.size() > taken)
        return refuse("has more words than its form takes");
    return true;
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
