#include <qel/base/log/ProcessState.h>

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include <qel/base/log/IContextLogging.h>
#include <qel/base/log/IMessageLogger.h>

#include "log/ProcessStateInternal.h"
#include "log/RecordSection.h"
#include "os/ForkSafety.h"
#include "strings/Lookup2.h"

#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateBenignRaceSized(const char* file, int line, const volatile void* address,
                                        long size, const char* description);
#endif

namespace qel::base::log {

namespace {

// Constant-initialised values: valid before any static initialiser of the library has run.
std::atomic<unsigned short> s_ContainerMaxSize{1024};
std::atomic<bool> s_EagerResolution{true};
std::atomic<bool> s_ExternalDltConfiguration{false};
std::atomic<unsigned int> s_HashSeed{0};
std::atomic<bool> s_HashSeedSet{false};
std::atomic<bool> s_ShutDown{false};

// How long the exit waits for records still running on other threads before it leaves the
// objects they use alive rather than destroying them under their feet.
constexpr std::chrono::milliseconds kExitWait{500};

// The ECU and application ids, replaced as a whole and never changed in place.
struct Identity {
    std::string ecu;
    std::string application;
};

const Identity& initialIdentity() {
    // Never destroyed: records of other threads may read it while the process exits.
    static const Identity* const identity = new Identity{"----", "----"};
    return *identity;
}

std::atomic<const Identity*> s_Identity{nullptr};

const Identity& currentIdentity() {
    const Identity* identity = s_Identity.load(std::memory_order_acquire);
    return identity != nullptr ? *identity : initialIdentity();
}

void refreshProcessIdInChild() {
    hot::g_ProcessId.store(static_cast<unsigned int>(getpid()));
}

// A mutex that is never destroyed (threads still logging while the process exits take it, and
// contexts destroyed after the process-wide object) and that a forked child finds free.
os::Mutex* processMutex(const char* name, os::ForkRank rank) {
    auto* mutex = new os::Mutex(name);
    os::guardAcrossFork(*mutex, rank);
    return mutex;
}

os::Mutex& logMutexInstance() {
    static os::Mutex* const mutex = processMutex("LogMutex", os::ForkRank::Registry);
    return *mutex;
}

struct ProcessLogging {
    boost::shared_ptr<IMessageLogger> startupLogger;
    boost::shared_ptr<IMessageLogger> messageLogger;
    os::Mutex& logMutex = logMutexInstance();
    boost::shared_ptr<IContextLogging> registry;
    boost::shared_ptr<LoggerImplementation> logger;
    // What the record path was given of the message-logger slot, and of the identity: held here
    // so that an object stays alive while records use it, whatever happens to the slot.
    boost::shared_ptr<IMessageLogger> publishedLogger;
    boost::shared_ptr<Identity> identity;

    ProcessLogging() {
#if defined(__SANITIZE_THREAD__)
        AnnotateBenignRaceSized(__FILE__, __LINE__, &messageLogger, sizeof(void*),
                                "record path compares the slot's pointer without LogMutex");
#endif
        hot::g_MessageLoggerSlot.store(&messageLogger, std::memory_order_release);
    }

    ~ProcessLogging() {
        s_ShutDown.store(true);
        hot::g_Registry.store(nullptr, std::memory_order_release);
        hot::g_MessageLogger.store(nullptr, std::memory_order_release);
        hot::g_MessageLoggerSlot.store(nullptr, std::memory_order_release);
        // Records that read the pointers before they were taken away still run on other
        // threads; the members below are destroyed only once they have ended. A thread stuck
        // inside one keeps everything alive instead.
        if (!waitForRecordsInFlight(kExitWait) || !releaseRetired(kExitWait))
            abandonMembers();
    }

    void abandonMembers() {
        for (auto* member : {&startupLogger, &messageLogger, &publishedLogger})
            new boost::shared_ptr<IMessageLogger>(std::move(*member));
        new boost::shared_ptr<IContextLogging>(std::move(registry));
        new boost::shared_ptr<LoggerImplementation>(std::move(logger));
    }
};

ProcessLogging& processLogging() {
    static ProcessLogging instance;
    return instance;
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
std::atomic<IContextLogging*> g_Registry{nullptr};
std::atomic<IMessageLogger*> g_MessageLogger{nullptr};
std::atomic<const boost::shared_ptr<IMessageLogger>*> g_MessageLoggerSlot{nullptr};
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

boost::shared_ptr<IContextLogging> installRegistryLocked(
    boost::shared_ptr<IContextLogging> registry) {
    boost::shared_ptr<IContextLogging>& slot = processLogging().registry;
    slot.swap(registry);
    hot::g_Registry.store(slot.get(), std::memory_order_release);
    return registry;
}

void clearRegistryIfInstalled(IContextLogging* registry) {
    IContextLogging* expected = registry;
    hot::g_Registry.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

boost::shared_ptr<IMessageLogger> publishMessageLoggerLocked() {
    ProcessLogging& process = processLogging();
    if (process.publishedLogger == process.messageLogger)
        return boost::shared_ptr<IMessageLogger>();
    boost::shared_ptr<IMessageLogger> previous = process.publishedLogger;
    process.publishedLogger = process.messageLogger;
    hot::g_MessageLogger.store(process.publishedLogger.get(), std::memory_order_release);
    bumpMessageLoggerGeneration();
    return previous;
}

void bumpMessageLoggerGeneration() {
    hot::g_Generation.fetch_add(1);
}

void retireReplaced(boost::shared_ptr<void> object) {
    retireAfterRecords(std::move(object));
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
    return currentIdentity().ecu;
}
const std::string& applicationId() {
    return currentIdentity().application;
}

void setIdentity(const std::string& ecu, const std::string& application) {
    boost::shared_ptr<Identity> replaced;
    {
        os::ScopedLock lock(GetLogMutex());
        ProcessLogging& process = processLogging();
        replaced = process.identity;
        process.identity = boost::make_shared<Identity>(Identity{ecu, application});
        s_Identity.store(process.identity.get(), std::memory_order_release);
    }
    if (replaced)
        retireAfterRecords(std::move(replaced));
}
void setEcuId(const std::string& id) {
    setIdentity(id, applicationId());
}
void setApplicationId(const std::string& id) {
    setIdentity(ecuId(), id);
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
    static os::Mutex* const mutex = processMutex("EchoMutex", os::ForkRank::Echo);
    return *mutex;
}

unsigned int messageLoggerGeneration() {
    return hot::g_Generation.load(std::memory_order_acquire);
}

}  // namespace state

}  // namespace qel::base::log
