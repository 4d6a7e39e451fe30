// The logging interface as an application meets it: only installed headers, only the shared
// library. Every function the installed headers of the logging core declare is referenced here,
// so a declaration the library does not export fails this program's link, and a few calls check
// that what links also works.
#include <gtest/gtest.h>

#include <sstream>
#include <typeinfo>

#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include <qel/base/basics/NoCopy.h>
#include <qel/base/config/Section.h>
#include <qel/base/log/Anchor.h>
#include <qel/base/log/Context.h>
#include <qel/base/log/ContextContainer.h>
#include <qel/base/log/ContextImplementation.h>
#include <qel/base/log/DltDaemonLogger.h>
#include <qel/base/log/DltLibraryLogger.h>
#include <qel/base/log/DltStreamLogger.h>
#include <qel/base/log/DltTender.pb.h>
#include <qel/base/log/GlobalContextLogging.h>
#include <qel/base/log/IContext.h>
#include <qel/base/log/IContextLogging.h>
#include <qel/base/log/ILogStream.h>
#include <qel/base/log/IMessageLogger.h>
#include <qel/base/log/KPIMonitor.h>
#include <qel/base/log/KPIMonitorApi.h>
#include <qel/base/log/Limiter.h>
#include <qel/base/log/Limiters.h>
#include <qel/base/log/LogAssertions.h>
#include <qel/base/log/LogBag.h>
#include <qel/base/log/LogHelper.h>
#include <qel/base/log/Logger.h>
#include <qel/base/log/LoggerImplementation.h>
#include <qel/base/log/PerfLog.pb.h>
#include <qel/base/log/ProcessState.h>
#include <qel/base/log/Severity.h>
#include <qel/base/log/StartupLogger.h>
#include <qel/base/os/Mutex.h>
#include <qel/base/os/ThreadName.pb.h>
#include <qel/base/version/Tag.h>
#include <qel/base/version/Version.h>

using namespace qel::base;
using namespace qel::base::log;

namespace {

// Keeps a reference to a function alive, so that the linker must find it.
template <typename F>
void use(F f) {
    // One slot exists for each type F, not for each function: two functions of the same signature
    // share it, and the later store replaces the earlier. That is enough, because each call still
    // has to take its function's address, and that alone makes the linker resolve the symbol.
    static F kept;
    kept = f;
    // The empty assembly takes the slot's address and declares that it touches memory, so the
    // compiler must carry out the store above. Without it an optimising build could drop a
    // variable nobody reads, and with it the reference the linker has to resolve.
    asm volatile("" : : "r"(&kept) : "memory");
}

// Deriving from Limiter here needs whatever the base class takes from the library, such as its
// constructor or destructor. It answers false, so it never holds a record back.
class OwnLimiter : public Limiter {
public:
    bool shouldSuppress(const char*) override { return false; }
};

// Overrides enough for an object to be made, so ILogStream may have no pure virtual function
// beyond these four. write() drops its bytes.
class OwnStream : public ILogStream {
public:
    bool isConnected() override { return true; }
    void write(const char*, size_t) override {}
    unsigned int queueSize() override { return 0; }
    void onConnected() override {}
};

class OwnRegistry : public GlobalContextLogging {};

// Needed only for its std::type_info: no object of it is made.
struct TypeForName {};

}  // namespace

// The body stores addresses and calls none of the listed functions, so the order of the lines does
// not matter and no logging state changes. It has no expectation, because a program that links has
// already passed.
TEST(LogInterface, EveryDeclarationLinks) {
    // IContext, ContextImplementation, Context and its helpers
    use(static_cast<boost::shared_ptr<IContext> (*)(const std::type_info&, const char*, unsigned)>(
        &IContext::create));
    // An overloaded name has no address of its own until a signature picks one function, hence the
    // cast. It also pins the signature: if the header changes it, this line stops compiling.
    use(static_cast<boost::shared_ptr<IContext> (*)(const char*, const char*, unsigned)>(
        &IContext::create));
    use(&IContext::severityOf);
    use(&IContext::severityName);
    use(&ContextImplementation::setLoggingImplementation);
    use(&ContextImplementation::ensureRegistry);
    use(&ContextImplementation::announceClock);
    use(&ContextImplementation::setMask);
    use(&ContextImplementation::resolve);
    use(&ContextImplementation::announce);
    use(&ContextImplementation::maxLevel);
    use(&ContextImplementation::formatAndDeliver);
    use(static_cast<void (ContextImplementation::*)(const char*, Limiter*, int)>(
        &ContextImplementation::deliverText));
    use(&ContextImplementation::deliverMessage);
    use(&Context::setLoggingImplementation);
    use(&Context::timestamp);
    use(&Context::loadDefinitions);
    use(&Context::dumpDefinitions);
    use(&Context::dumpContextIds);
    use(&Context::dumpInstances);
    use(&Context::logf);
    use(&Context::logMessage);
    use(&Context::logStream);
    use(&Context::logFormat);
    use(&Context::logText);

    // C entry points and the container
    use(&qel_logging_create_context_info);
    use(&qel_logging_create_context_name);
    use(static_cast<void (ContextContainer::*)(IContext::Level, const char*, va_list)>(
        &ContextContainer::log));
    use(&ContextContainer::dispose);

    // Registry, bag, process-wide state
    use(&GlobalContextLogging::disableInstances);
    use(&LogBag::GetIMessageLogger);
    use(&LogBag::setIMessageLogger);
    use(&GetLogger);
    use(&GetMessageLogger);
    use(&GetStartupMessageLogger);
    use(&GetLogMutex);
    use(&setLogContainerMaxSize);
    use(&state::outputMask);
    use(&state::setOutputMask);
    use(&state::logContainerMaxSize);
    use(&state::storeLogContainerMaxSize);
    use(&state::eagerResolution);
    use(&state::setEagerResolution);
    use(&state::externalDltConfiguration);
    use(&state::setExternalDltConfiguration);
    use(&state::ecuId);
    use(&state::applicationId);
    use(&state::setIdentity);
    use(&state::setEcuId);
    use(&state::setApplicationId);
    use(&state::hashSeed);
    use(&state::setHashSeed);
    use(&state::isShutDown);
    use(&state::processId);
    use(&state::echoMutex);
    use(&state::messageLoggerGeneration);

    // Facade and logger
    use(static_cast<bool (*)(const std::string&, const std::string&, const std::string&,
                             const std::vector<std::string>*, unsigned int, unsigned short,
                             unsigned int, bool, bool)>(&Logger::create));
    // The overload that takes a configuration section. The cast above spells out all nine
    // parameters of the other one, since a function pointer type carries no default arguments.
    use(static_cast<bool (*)(const config::Section&)>(&Logger::create));
    use(&Logger::startDaemon);
    use(&Logger::startAnyLogger);
    use(&Logger::startFile);
    use(&Logger::startCallback);
    use(&Logger::startServer);
    use(&Logger::startClient);
    use(&Logger::startIPCClient);
    use(&Logger::startIPCServer);
    use(&Logger::isCollecting);
    use(&Logger::finishInit);
    use(&Logger::getLogQueueSize);
    use(&Logger::getLostMessages);
    use(&Logger::getPendingMessages);
    use(&Logger::isConnected);
    use(&Logger::getMessageLogger);
    use(&Logger::reset);
    use(&Logger::getVersionName);
    use(&Logger::setLoggingImplementation);
    use(&Logger::getLoggingImplementation);
    use(&LoggerImplementation::startDaemon);
    use(&LoggerImplementation::startAnyLogger);
    use(&LoggerImplementation::startFile);
    use(&LoggerImplementation::startCallback);
    use(&LoggerImplementation::startServer);
    use(&LoggerImplementation::startClient);
    use(&LoggerImplementation::startIPCClient);
    use(&LoggerImplementation::startIPCServer);
    use(&LoggerImplementation::postInit);
    use(&LoggerImplementation::contextInit);
    use(&LoggerImplementation::finishInit);
    use(&LoggerImplementation::getLogQueueSize);
    use(&LoggerImplementation::getLostMessages);
    use(&LoggerImplementation::getPendingMessages);
    use(&LoggerImplementation::isConnected);
    use(&LoggerImplementation::isCollecting);

    // Configuration-driven initialisation
    use(&LogHelper::initializeLoggingFromString);
    use(&LogHelper::initializeLoggingFromFile);
    use(&LogHelper::initializeLoggingFromCommandLine);
    use(&LogHelper::initializeLogging);
    use(&LogHelper::registerCallback);
    use(&LogHelper::s_LoggerOwner);
    use(&LoggerImplementation::getMessageLogger);

    // Message loggers
    use(&IMessageLogger::compress);
    use(&IMessageLogger::compressionMethod);
    use(&IMessageLogger::enableCompression);
    use(&StartupLogger::create);
    use(&StartupLogger::flush);
    use(&StartupLogger::size);
    use(&StartupLogger::lost);
    use(&DltStreamLogger::create);
    use(&DltDaemonLogger::maxMessageSize);
    use(&DltLibraryLogger::flush);
    use(&DltLibraryLogger::pendingBytes);
    use(&ILogStream::send);

    // Limiters, assertions, KPI monitors
    use(&Limiter::description);
    use(&assertFatal);
    use(&assertReport);
    use(&setAssertionMode);
    use(&assertionMode);
    use(&setDumpCallStackOnAssertion);
    use(&dumpCallStackOnAssertion);
    use(&KPIMonitor::setClock);

    // Mutex, version records
    use(&os::Mutex::lock);
    use(&os::Mutex::unlock);
    use(&os::Mutex::timedLock);
    use(&version::Tag::getCount);
    use(&version::Tag::get);
    use(&version::Tag::toString);
    use(&version::Tag::describe);
    use(&version::Tag::logAll);
    use(&version::Tag::buildDate);
    use(&version::Tag::buildTime);
}

// Constructors, destructors and tables of the classes applications build or derive from.
TEST(LogInterface, ClassesAnApplicationBuildsWork) {
    state::setOutputMask(0x400);
    // The logger stays referenced here as well as in the log bag, so that its size can be read
    // after the calls. It must be installed before the first record, or the count below would miss
    // it.
    auto startup = StartupLogger::create(10);
    LogBag::setIMessageLogger(startup);

    // The ways of building a context: from a type with or without a mask, from a name, with a
    // prefix and a suffix, and as a plain Context. Only byName logs; the others just have to be
    // constructed and destroyed.
    ContextStandard byType(typeid(TypeForName), "S");
    ContextStandard byName("interface::Named", IContext::DEFAULT_MASK, nullptr);
    ContextStandard byTypeAndMask(typeid(TypeForName), "M", 0x40F);
    ContextExtended extended(typeid(TypeForName), "prefix", 0x40F, "suffix");
    Context plain("interface::Plain", 0x40F, nullptr);
    // Four records follow through one context, one for each kind of input: printf arguments, a
    // boost format, a stream and a protobuf message. The check after them asks for at least 4, a
    // minimum that additional records may exceed.
    byName.debug("text %d", 1);
    byName.debug(boost::format("format %1%") % 2);
    std::ostringstream stream;
    stream << "stream " << 3;
    byName.debug(&stream);
    NPerfLog::PerfLog message;
    byName.debug(message);
    EXPECT_GE(startup->size(), 4U);

    ContextContainer* container = qel_logging_create_context_name("interface::C", nullptr, 0x40F);
    ASSERT_NE(container, nullptr);
    container->log(IContext::DEBUG, "from C %d", 4);
    // The container came from the C entry point as a raw pointer and is given back through
    // dispose(), not delete; it must not be used after this.
    container->dispose();

    OwnLimiter limiter;
    LimitByTime byTime(10);
    LimitByCount byCount(2);
    LimitExponentially exponentially;
    LimitSame same;
    LimitLike like(3);
    // The containers get limiters made with new, and the test keeps no pointer to them, so
    // deleting them is left to the container.
    LimiterORContainer anyOf(new LimitSame(), new LimitByCount(3));
    LimiterANDContainer allOf(new LimitSame(), new LimitExponentially());
    byName.debug(&limiter, "limited %d", 5);
    // This is the first text these limiters see: there is no earlier one for it to repeat, and it
    // is one text against a count of 3. Neither the OR nor the AND of them may therefore suppress
    // it.
    EXPECT_FALSE(anyOf.shouldSuppress("x"));
    EXPECT_FALSE(allOf.shouldSuppress("x"));
    EXPECT_FALSE(byTime.shouldSuppress("x"));

    ContextStandard kpiContext("interface::Monitor::KPI", 0x40F, nullptr);
    // The monitor is given a pointer to kpiContext. Declared later, it is destroyed first, so the
    // context outlives it.
    KPIMonitor monitor(&kpiContext, "interface", 1000, nullptr);
    monitor.start("work");
    monitor.end("work");
    monitor.flush();

    OwnStream ownStream;
    ownStream.send("x", 1);
    auto registry = boost::make_shared<OwnRegistry>();
    EXPECT_NE(registry->getHashSeed(), 0U);
    DltDaemonLogger daemon("", "APP", "description");
    EXPECT_FALSE(daemon.isOpen());
    // Without MASK_REGISTER the library logger leaves libdlt alone.
    const unsigned int mask = state::outputMask();
    // The mask has to be 0 while the constructor below runs. The saved value goes back right after
    // it, before the checks, so the change covers that one object only.
    state::setOutputMask(0);
    DltLibraryLogger library("APP", "description");
    state::setOutputMask(mask);
    EXPECT_FALSE(library.isRegistered());
    EXPECT_TRUE(library.flush(0));

    version::Version record(version::Version::LIBRARY, "interface", "0000000", "tag");
    EXPECT_FALSE(version::Tag::describe(record).empty());
    os::Mutex mutex("interface");
    os::ScopedLock lock(mutex);
    // The scoped lock already holds the mutex in this thread, so this call can succeed only if the
    // mutex is recursive. The depth goes from 1 to 2 here; the unlock below takes it back to 1,
    // and the scoped lock's destructor to 0.
    EXPECT_TRUE(mutex.timedLock(0));
    mutex.unlock();
    NThreadName::ThreadName threadName;
    threadName.set_name("interface");
    EXPECT_FALSE(threadName.SerializeAsString().empty());
    EXPECT_FALSE(Logger::getVersionName().empty());
}
