#include <qel/base/log/ProcessState.h>

#include <pthread.h>
#include <unistd.h>

#include <vector>

#include <qel/base/log/IContextLogging.h>
#include <qel/base/log/IMessageLogger.h>
#include "strings/Lookup2.h"

#include "log/ProcessStateInternal.h"

namespace qel::base::log {

namespace {

// Constant-initialised values: valid before any static initialiser of the library has run.
std::atomic<unsigned short> s_ContainerMaxSize{1024};
std::atomic<bool> s_EagerResolution{true};
std::atomic<bool> s_ExternalDltConfiguration{false};
std::atomic<unsigned int> s_HashSeed{0};
std::atomic<bool> s_HashSeedSet{false};
std::atomic<bool> s_ShutDown{false};

void refreshProcessIdInChild() {
    hot::g_ProcessId.store(static_cast<unsigned int>(getpid()));
}

struct ProcessLogging {
    boost::shared_ptr<IMessageLogger> startupLogger;
    boost::shared_ptr<IMessageLogger> messageLogger;
    os::Mutex logMutex{"LogMutex"};
    boost::shared_ptr<IContextLogging> registry;
    boost::shared_ptr<LoggerImplementation> logger;
    // Message loggers that were replaced. A record on another thread may still be inside one, so
    // they live until exit.
    std::vector<boost::shared_ptr<IMessageLogger> > retiredLoggers;
    // Built-in registries that were removed; kept for the same reason.
    std::vector<boost::shared_ptr<IContextLogging> > retiredRegistries;

    // The members are then released in reverse order, with registry work already off.
    ~ProcessLogging() { s_ShutDown.store(true); }
};

ProcessLogging& processLogging() {
    static ProcessLogging instance;
    return instance;
}

std::string& ecuIdStorage() {
    static std::string id("----");
    return id;
}

std::string& applicationIdStorage() {
    static std::string id("----");
    return id;
}

// Reads the process id once at load (and again lazily if a record comes first).
struct ProcessIdAtLoad {
    ProcessIdAtLoad() { state::processId(); }
} s_ProcessIdAtLoad;

}  // namespace

namespace hot {
std::atomic<unsigned int> g_OutputMask{0xD0F};
std::atomic<unsigned int> g_ProcessId{0};
std::atomic<unsigned int> g_Generation{1};
}  // namespace hot

boost::shared_ptr<LoggerImplementation>& GetLogger() {
    return processLogging().logger;
}
boost::shared_ptr<IMessageLogger>& GetMessageLogger() {
    return processLogging().messageLogger;
}
boost::shared_ptr<IMessageLogger>& GetStartupMessageLogger() {
    return processLogging().startupLogger;
}
os::Mutex& GetLogMutex() {
    return processLogging().logMutex;
}
boost::shared_ptr<IContextLogging>& GetLoggingImplementationSlot() {
    return processLogging().registry;
}

namespace state {

unsigned int outputMask() {
    return hot::g_OutputMask.load(std::memory_order_relaxed);
}
void setOutputMask(unsigned int mask) {
    hot::g_OutputMask.store(mask);
}

unsigned short logContainerMaxSize() {
    return s_ContainerMaxSize.load(std::memory_order_relaxed);
}
void storeLogContainerMaxSize(unsigned short size) {
    s_ContainerMaxSize.store(size);
}

bool eagerResolution() {
    return s_EagerResolution.load(std::memory_order_relaxed);
}
void setEagerResolution(bool on) {
    s_EagerResolution.store(on);
}

bool externalDltConfiguration() {
    return s_ExternalDltConfiguration.load();
}
void setExternalDltConfiguration(bool on) {
    s_ExternalDltConfiguration.store(on);
}

const std::string& ecuId() {
    return ecuIdStorage();
}
void setEcuId(const std::string& id) {
    ecuIdStorage() = id;
}
const std::string& applicationId() {
    return applicationIdStorage();
}
void setApplicationId(const std::string& id) {
    applicationIdStorage() = id;
}

unsigned int hashSeed() {
    if (!s_HashSeedSet.load(std::memory_order_acquire)) {
        return strings::hash("----", 4, 0);
    }
    return s_HashSeed.load(std::memory_order_relaxed);
}
void setHashSeed(unsigned int seed) {
    s_HashSeed.store(seed);
    s_HashSeedSet.store(true, std::memory_order_release);
}

bool isShutDown() {
    return s_ShutDown.load(std::memory_order_relaxed);
}

unsigned int processId() {
    // getpid() is a real system call in glibc; read it once and refresh it after a fork.
    static const bool registered = [] {
        hot::g_ProcessId.store(static_cast<unsigned int>(getpid()));
        pthread_atfork(nullptr, nullptr, &refreshProcessIdInChild);
        return true;
    }();
    (void)registered;
    return hot::g_ProcessId.load(std::memory_order_relaxed);
}

os::Mutex& echoMutex() {
    static os::Mutex mutex("EchoMutex");
    return mutex;
}

unsigned int messageLoggerGeneration() {
    return hot::g_Generation.load(std::memory_order_acquire);
}

}  // namespace state

void bumpMessageLoggerGeneration() {
    hot::g_Generation.fetch_add(1);
}

void retireRegistry(const boost::shared_ptr<IContextLogging>& registry) {
    if (registry) {
        processLogging().retiredRegistries.push_back(registry);
    }
}

void retireMessageLogger(const boost::shared_ptr<IMessageLogger>& logger) {
    if (logger) {
        processLogging().retiredLoggers.push_back(logger);
    }
}

}  // namespace qel::base::log
