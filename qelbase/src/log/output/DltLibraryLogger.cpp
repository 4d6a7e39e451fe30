#include <qel/base/log/DltLibraryLogger.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include <dlt/dlt.h>
#include <dlt/dlt_version.h>
#include <google/protobuf/message_lite.h>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include <qel/base/log/Context.h>
#include <qel/base/log/ContextImplementation.h>
#include <qel/base/log/IContextLogging.h>
#include <qel/base/log/ProcessState.h>
#include <qel/base/os/Mutex.h>
#include "log/ClassContext.h"
#include "log/ProcessStateInternal.h"
#include "log/dlt/Encoding.h"
#include "log/dlt/ProtobufConversion.h"
#include "os/Clock.h"
#include "strings/Lookup2.h"
#include "strings/Utf8Cut.h"

namespace qel::base::log {

// One context registered with libdlt, shared by every anchor with its id. Published to other
// threads through the anchor; `ready` orders the registration before every use of it.
struct DltLibraryContext {
    DltContext context{};
    std::atomic<bool> ready{false};
    // The level libdlt was given for this id: the highest one a record or a registration of the
    // id asked for (never lowered, or libdlt would refuse the records of another context with
    // the same id). Written under the registration lock.
    std::atomic<int> level{DLT_LOG_DEFAULT};
    // libdlt refused the registration, or could not pass it to the daemon (its buffer was
    // full): the next calls for this id register it again, a bounded number of times.
    std::atomic<bool> refused{false};
    int attempts = 0;
};

namespace {

constexpr unsigned int MASK_REGISTER = 0x400;
constexpr unsigned int kLevelBits =
    IContext::DEBUG | IContext::WARN | IContext::ERROR | IContext::FATAL | IContext::VERBOSE;
constexpr const char* kTranslationId = "CTXT";
constexpr const char* kTranslationDescription = "Context hash translation";
constexpr unsigned int kCompressionThreshold = 100;
// libdlt's message buffer has a 16-bit size; a message (standard header with ECU id, session id
// and timestamp, extended header, payload) must also fit the 16-bit length field, or libdlt
// discards it.
constexpr size_t kLargestLibraryBuffer = 65535;
constexpr size_t kLibraryHeaders = 4 + 12 + dlt::kExtendedHeaderSize;
constexpr size_t kLargestPayload = dlt::kMaxMessageLength - kLibraryHeaders;
// A string argument: type info, 16-bit length, the terminating zero libdlt adds.
constexpr size_t kStringOverhead = dlt::kDataArgumentHeaderSize + 1;
// Signed tag, signed message id, raw header.
constexpr size_t kBinaryOverhead = 2 * dlt::kNumberArgumentSize + dlt::kDataArgumentHeaderSize;
constexpr size_t kUint16ArgumentSize = 4 + 2;
constexpr size_t kTenderBufferSize = 64;
constexpr auto kFlushPause = std::chrono::milliseconds(1);
// Registrations are paced while libdlt's buffer is more than half full, until it is down to a
// quarter, as long as the daemon reads; a daemon that takes nothing for this long (stalled,
// gone) suspends the pacing until the buffer has emptied again.
constexpr auto kPaceLimit = std::chrono::seconds(1);
// How often a registration that libdlt refused is tried in all.
constexpr int kRegistrationAttempts = 4;

// The four process-wide locks: context registration (and the queries of libdlt's buffer),
// announcements, text records, protobuf and binary records, always taken in that order. Each
// logging operation builds its message in the DltContextData of its kind under its lock;
// libdlt serialises its own state. Never destroyed: records may still arrive while the process
// exits.
os::Mutex& registrationMutex() {
    static os::Mutex* const mutex = new os::Mutex("DltLibraryRegistration");
    return *mutex;
}
os::Mutex& announcementMutex() {
    static os::Mutex* const mutex = new os::Mutex("DltLibraryAnnouncement");
    return *mutex;
}
os::Mutex& textMutex() {
    static os::Mutex* const mutex = new os::Mutex("DltLibraryText");
    return *mutex;
}
os::Mutex& protobufMutex() {
    static os::Mutex* const mutex = new os::Mutex("DltLibraryProtobuf");
    return *mutex;
}

// The three message locks, for changing a library context that records may be using.
class MessageLocks {
public:
    MessageLocks() {
        announcementMutex().lock();
        textMutex().lock();
        protobufMutex().lock();
    }
    ~MessageLocks() {
        protobufMutex().unlock();
        textMutex().unlock();
        announcementMutex().unlock();
    }
    MessageLocks(const MessageLocks&) = delete;
    MessageLocks& operator=(const MessageLocks&) = delete;
};

DltContextData g_TextData;
DltContextData g_ProtobufData;

// Set at process exit, just before libdlt's own exit handler unregisters the application and
// frees the library's state (the log levels every DltContext points to among it): from then on
// nothing may call into libdlt, and records are counted as lost instead. Written under all four
// locks.
std::atomic<bool> g_LibraryClosed{false};

// Set in the child of a fork. libdlt does nothing there until exec (its own fork handler turns
// it off), and the locks may have been held by parent threads that do not exist in the child:
// every operation returns before it takes one, and records count as lost.
std::atomic<bool> g_ForkedChild{false};

bool libraryUnusable() {
    return g_ForkedChild.load(std::memory_order_relaxed) ||
           g_LibraryClosed.load(std::memory_order_relaxed);
}

void markForkedChild() {
    g_ForkedChild.store(true, std::memory_order_relaxed);
}

void closeLibraryAtExit() {
    if (g_ForkedChild.load(std::memory_order_relaxed))
        return;
    os::ScopedLock registration(registrationMutex());
    MessageLocks messages;
    g_LibraryClosed.store(true, std::memory_order_relaxed);
}

// Exit handlers run in the reverse order of their registration: registered after libdlt's own
// (which dlt_register_app installs when it initialises the library), this one runs before it.
// The fork handler follows libdlt's as well.
void followLibraryHandlers() {
    static const int atExit = ::atexit(&closeLibraryAtExit);
    static const int atFork = ::pthread_atfork(nullptr, nullptr, &markForkedChild);
    (void)atExit;
    (void)atFork;
}

// Payload bytes of one libdlt message: the size of libdlt's message buffer (compiled in, or read
// from DLT_LOG_MSG_BUF_LEN when libdlt initialised), within what a message can carry. libdlt
// takes a message buffer handed to it only up to the size of its own, so the largest size it
// takes is that size; nothing is sent by asking.
size_t askLibraryPayload() {
    DltContext probe{};
    char unused = 0;
    size_t taken = 0, refused = kLargestLibraryBuffer + 1;
    while (refused - taken > 1) {
        const size_t size = taken + (refused - taken) / 2;
        DltContextData data{};
        if (dlt_user_log_write_start_w_given_buffer(&probe, &data, DLT_LOG_INFO, &unused, size,
                                                    1) == DLT_RETURN_WRONG_PARAMETER) {
            refused = size;
        } else {
            taken = size;
        }
    }
    return std::min(taken, kLargestPayload);
}

// Written by the constructor after libdlt's initialisation, read by every record.
std::atomic<size_t> g_Payload{DLT_USER_BUF_MAX_SIZE};

size_t libraryPayload() {
    return g_Payload.load(std::memory_order_relaxed);
}

DltLogLevelType dltLevel(EMessageLogInfo level) {
    return static_cast<DltLogLevelType>(static_cast<int>(level));
}

// Whether libdlt took the message: written into the FIFO or kept in its own buffer, to be handed
// over later. A full buffer drops it (BUFFER_FULL), and so does a message libdlt cannot use.
// libdlt reports a kept message as PIPE_FULL, PIPE_ERROR or ERROR while its buffer is as large as
// it may grow (ERROR when the FIFO is not open); ERROR with nothing in the buffer is a failed
// write of its file mode.
bool taken(DltReturnValue result) {
    switch (result) {
        case DLT_RETURN_TRUE:
        case DLT_RETURN_OK:
        case DLT_RETURN_PIPE_FULL:
        case DLT_RETURN_PIPE_ERROR:
            return true;
        case DLT_RETURN_ERROR: {
            int total = 0, used = 0;
            dlt_user_check_buffer(&total, &used);
            return used > 0;
        }
        default:
            return false;
    }
}

// --- levels the daemon sets ------------------------------------------------------------------

// The level bits of a context at a DLT log level: every severity up to it (INFO has none).
unsigned int levelBits(int level) {
    unsigned int bits = 0;
    if (level >= DLT_LOG_FATAL)
        bits |= IContext::FATAL;
    if (level >= DLT_LOG_ERROR)
        bits |= IContext::ERROR;
    if (level >= DLT_LOG_WARN)
        bits |= IContext::WARN;
    if (level >= DLT_LOG_DEBUG)
        bits |= IContext::DEBUG;
    if (level >= DLT_LOG_VERBOSE)
        bits |= IContext::VERBOSE;
    return bits;
}

// The last level the daemon reported per context id, under the registration lock. Only with
// external DLT configuration.
std::map<std::string, int>& reportedLevels() {
    static std::map<std::string, int>* const levels = new std::map<std::string, int>;
    return *levels;
}

bool reportedLevel(const std::string& id, int& level) {
    os::ScopedLock lock(registrationMutex());
    auto it = reportedLevels().find(id);
    if (it == reportedLevels().end())
        return false;
    level = it->second;
    return true;
}

// Gives every context with the id the level bits of `level`, keeping its other bits: with
// external DLT configuration the daemon's level rules, up as well as down, and a context's own
// mask must not drop what the daemon enables.
void applyLevel(const std::string& id, int level) {
    if (level < DLT_LOG_OFF || level > DLT_LOG_VERBOSE)
        return;
    const unsigned int bits = levelBits(level);
    os::ScopedLock lock(GetLogMutex());
    IContextLogging* registry = hot::installedRegistry();
    if (!registry)
        return;
    std::vector<ContextImplementation*> contexts;
    registry->getInstances(contexts);
    for (ContextImplementation* context : contexts) {
        if (context->getAnchor()->m_Id != id)
            continue;
        const unsigned int mask = context->flags() & ContextImplementation::MASK_BITS;
        const unsigned int wanted = (mask & ~kLevelBits) | bits;
        if (wanted != mask)
            context->setMask(wanted);
    }
}

// libdlt's report of a level the daemon set (at registration, by its configuration or by
// dlt-control), on libdlt's own thread, outside libdlt's lock.
void onLevelChanged(char contextId[DLT_ID_SIZE], uint8_t level, uint8_t /*traceStatus*/) {
    if (libraryUnusable())
        return;
    // libdlt cancels this thread at exit; nothing here may be left half done.
    int cancelState = 0;
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    const std::string id(contextId, strnlen(contextId, DLT_ID_SIZE));
    const int reported = static_cast<int8_t>(level);
    {
        os::ScopedLock lock(registrationMutex());
        reportedLevels()[id] = reported;
    }
    applyLevel(id, reported);
    ::pthread_setcancelstate(cancelState, nullptr);
}

// --- registration ----------------------------------------------------------------------------

// Waits while libdlt's buffer is more than half full (see kPaceLimit), handing it to the daemon
// meanwhile: each new context adds a registration and an announcement to it, and without a pause
// a burst of new contexts overflows it, which loses registrations (contexts the daemon never
// learns of), announcements and records. Under the registration lock.
void paceRegistration() {
    static bool suspended = false;
    int total = 0, used = 0;
    dlt_user_check_buffer(&total, &used);
    if (total <= 0 || used <= total / 4) {
        suspended = false;
        return;
    }
    if (used <= total / 2 || suspended)
        return;
    auto deadline = std::chrono::steady_clock::now() + kPaceLimit;
    while (used > total / 4) {
        const int before = used;
        dlt_user_log_resend_buffer();
        dlt_user_check_buffer(&total, &used);
        const auto now = std::chrono::steady_clock::now();
        if (used < before) {
            deadline = now + kPaceLimit;
        } else if (now >= deadline) {
            suspended = true;
            return;
        }
        if (used > total / 4)
            std::this_thread::sleep_for(kFlushPause);
    }
}

// Registers `context` with libdlt under the anchor's id; `inUse`: records may be using it, so
// the message locks are held while libdlt rewrites it. Under the registration lock.
void registerWithLibrary(DltLibraryContext& context, const Anchor& anchor, int level,
                         int traceStatus, bool inUse) {
    std::unique_ptr<MessageLocks> locks(inUse ? new MessageLocks : nullptr);
    DltContext& handle = context.context;
    const uint8_t counter = handle.mcnt;
    DltReturnValue result;
    if (state::externalDltConfiguration()) {
        // The daemon's configuration decides the level; its reports come back through the
        // callback.
        result = dlt_register_context_llccb(&handle, anchor.m_Id.c_str(), anchor.m_Name.c_str(),
                                            &onLevelChanged);
    } else {
        result = dlt_register_context_ll_ts(&handle, anchor.m_Id.c_str(), anchor.m_Name.c_str(),
                                            level, traceStatus);
    }
    // A registration restarts libdlt's message counter; the id's messages keep counting on.
    if (inUse)
        handle.mcnt = counter;
    context.level.store(std::max(level, context.level.load(std::memory_order_relaxed)),
                        std::memory_order_relaxed);
    ++context.attempts;
    context.refused.store(result < DLT_RETURN_OK && context.attempts < kRegistrationAttempts,
                          std::memory_order_relaxed);
}

// Whether the id must be registered again: libdlt refused it before, and has room now; or
// without external configuration, a context of the id enables a level above the one libdlt was
// given (libdlt would refuse those records).
bool needsRegistration(const DltLibraryContext& context, int level) {
    if (context.refused.load(std::memory_order_relaxed)) {
        int total = 0, used = 0;
        dlt_user_check_buffer(&total, &used);
        if (used <= total / 2)
            return true;
    }
    return !state::externalDltConfiguration() &&
           level > context.level.load(std::memory_order_relaxed);
}

// The context of an anchor, once its registration is complete; null before.
DltLibraryContext* readyContext(const Anchor& anchor) {
    DltLibraryContext* context = anchor.m_DltContext.get();
    return context && context->ready.load(std::memory_order_acquire) ? context : nullptr;
}

// The library context for the anchor's id, registered now when no anchor with that id was
// registered before (or again, see needsRegistration), and attached to the anchor. Null when
// libdlt is not in use.
DltLibraryContext* attach(std::map<std::string, boost::shared_ptr<DltLibraryContext> >& contexts,
                          bool registered, Anchor& anchor, int logLevel, int traceStatus) {
    os::ScopedLock lock(registrationMutex());
    if (!registered || g_LibraryClosed.load(std::memory_order_relaxed))
        return nullptr;
    DltLibraryContext* context = readyContext(anchor);
    if (!context) {
        boost::shared_ptr<DltLibraryContext>& slot = contexts[anchor.m_Id];
        if (!slot) {
            auto created = boost::make_shared<DltLibraryContext>();
            paceRegistration();
            registerWithLibrary(*created, anchor, logLevel, traceStatus, false);
            created->ready.store(true, std::memory_order_release);
            slot = std::move(created);
            anchor.m_DltContext = slot;
            return slot.get();
        }
        anchor.m_DltContext = slot;
        context = slot.get();
    }
    if (needsRegistration(*context, logLevel)) {
        registerWithLibrary(*context, anchor,
                            std::max(logLevel, context->level.load(std::memory_order_relaxed)),
                            traceStatus, true);
    }
    return context;
}

// The context a record of `anchor` at `level` goes to. Records of an anchor that was not
// registered (the startup logger's copies, contexts that log before their registration reached
// this logger) register its id with libdlt now, at the verbose level: the context's own mask has
// filtered the record already. For the same reason a record above the level libdlt was given
// for its id (the context's mask was raised since) registers the id again at its level.
DltLibraryContext* recordContext(
    std::map<std::string, boost::shared_ptr<DltLibraryContext> >& contexts, bool registered,
    const boost::shared_ptr<Anchor>& anchor, EMessageLogInfo level) {
    if (!anchor)
        return nullptr;
    if (DltLibraryContext* context = readyContext(*anchor)) {
        if (!context->refused.load(std::memory_order_relaxed) &&
            (static_cast<int>(level) <= context->level.load(std::memory_order_relaxed) ||
             state::externalDltConfiguration()))
            return context;
        return attach(contexts, registered, *anchor, static_cast<int>(level), DLT_TRACE_STATUS_ON);
    }
    return attach(contexts, registered, *anchor, DLT_LOG_VERBOSE, DLT_TRACE_STATUS_ON);
}

// --- composing -------------------------------------------------------------------------------

// The tender as the last two arguments: TENDER_TYPE_ID and the serialized tender. A tender that
// cannot be serialized leaves out its pair and nothing else.
void writeTender(DltContextData& data, const DltTender& tender) {
    const size_t pairSize = dlt::tenderPairSize(tender);
    if (pairSize == 0)
        return;
    unsigned char onStack[kTenderBufferSize];
    std::string onHeap;
    unsigned char* buffer = onStack;
    if (pairSize > sizeof onStack) {
        onHeap.resize(pairSize);
        buffer = reinterpret_cast<unsigned char*>(&onHeap[0]);
    }
    if (!dlt::raw::tenderPair(buffer, tender, pairSize))
        return;
    const size_t skipped = dlt::kNumberArgumentSize + dlt::kDataArgumentHeaderSize;
    dlt_user_log_write_uint32(&data, dlt::tenderTypeId());
    dlt_user_log_write_raw(&data, buffer + skipped, static_cast<uint16_t>(pairSize - skipped));
}

void writeString(DltContextData& data, const std::string& text) {
    dlt_user_log_write_sized_string(&data, text.data(), static_cast<uint16_t>(text.size()));
}

// Where a cut text is put together, under the text lock: as large as libdlt's buffer may be.
char* cutBuffer() {
    static char* const buffer = new char[kLargestLibraryBuffer];
    return buffer;
}

// A record text that leaves `reserve` payload bytes for the arguments after it: a longer text
// is cut at a character boundary and marked "...size error:<length>", as the other outputs do,
// instead of being cut by libdlt, which would leave no room for the tender. Under the text lock.
void writeText(DltContextData& data, const std::string& text, size_t reserve) {
    const size_t payload = libraryPayload();
    const size_t used = static_cast<size_t>(data.size) + reserve + kStringOverhead;
    if (used + text.size() <= payload) {
        writeString(data, text);
        return;
    }
    char marker[32];
    const int markerLength = snprintf(marker, sizeof marker, "...size error:%zu", text.size());
    if (markerLength <= 0 || used + static_cast<size_t>(markerLength) >= payload) {
        writeString(data, text);
        return;
    }
    char* cut = cutBuffer();
    const size_t room = payload - used - static_cast<size_t>(markerLength);
    const size_t kept = strings::utf8CutLength(text.data(), text.size(), room);
    memcpy(cut, text.data(), kept);
    memcpy(cut + kept, marker, static_cast<size_t>(markerLength));
    dlt_user_log_write_sized_string(
        &data, cut, static_cast<uint16_t>(kept + static_cast<size_t>(markerLength)));
}

void useTimestamp(DltContextData& data, unsigned int timestamp) {
    data.use_timestamp = DLT_USER_TIMESTAMP;
    data.user_timestamp = timestamp;
}

unsigned char* stringArgument(unsigned char* at, const std::string& text) {
    static const char zero = '\0';
    return dlt::raw::dataArgument(at, dlt::kTypeString, text.data(), text.size(), &zero, 1);
}

// The payload of an announcement (name, id, the mask as unsigned 16 bits, definition, tender
// pair), as libdlt's write functions would build it, in `buffer`; its size, 0 when it does not
// fit into one libdlt message. `arguments` gets their number.
size_t composeAnnouncement(std::vector<unsigned char>& buffer, const Anchor& anchor,
                           unsigned short mask, const std::string& definition,
                           const DltTender& tender, int32_t& arguments) {
    const size_t pairSize = dlt::tenderPairSize(tender);
    const size_t size = 3 * kStringOverhead + anchor.m_Name.size() + anchor.m_Id.size() +
                        definition.size() + kUint16ArgumentSize + pairSize;
    if (size > libraryPayload())
        return 0;
    buffer.resize(size);
    unsigned char* at = buffer.data();
    at = stringArgument(at, anchor.m_Name);
    at = stringArgument(at, anchor.m_Id);
    at = dlt::raw::littleEndian16(dlt::raw::littleEndian32(at, 0x42), mask);
    at = stringArgument(at, definition);
    arguments = 4;
    if (pairSize != 0 && dlt::raw::tenderPair(at, tender, pairSize)) {
        arguments += 2;
        return size;
    }
    return size - pairSize;
}

// Sends one binary record, or its fragments when it does not fit into one libdlt message, under
// the protobuf lock. Stops at the first fragment libdlt does not start (level disabled, or
// refused). `timestamp` null lets libdlt stamp each message. False when part of the record was
// refused.
bool sendBinary(DltLibraryContext& context, EMessageLogInfo level, uint32_t messageId,
                const std::string& data, const DltTender& tender, const unsigned int* timestamp,
                bool mayFragment) {
    const size_t payload = libraryPayload();
    const size_t whole = kBinaryOverhead + data.size() + dlt::tenderPairSize(tender);
    size_t chunk = data.size();
    size_t count = 1;
    DltTender copy(tender);
    if (whole > payload) {
        chunk = dlt::fragmentPayloadWithin(payload);
        if (!mayFragment || tender.has_fragment_count() || chunk == 0)
            return false;
        count = (data.size() + chunk - 1) / chunk;
        copy.set_fragment_count(static_cast<uint32_t>(count));
        copy.set_fragment_id(dlt::newFragmentId(&messageId, sizeof messageId));
    }
    for (size_t i = 0; i < count; ++i) {
        const int started =
            dlt_user_log_write_start(&context.context, &g_ProtobufData, dltLevel(level));
        if (started <= 0)
            return started == 0;
        const size_t offset = i * chunk;
        const size_t length = std::min(chunk, data.size() - offset);
        // Plain signed 32-bit arguments, as every other output writes them (this libdlt's
        // dlt_user_log_write_int adds an empty name and unit to its argument).
        dlt_user_log_write_int32(&g_ProtobufData, dlt::BINARY_MESSAGE_TAG);
        dlt_user_log_write_int32(&g_ProtobufData, static_cast<int32_t>(messageId));
        dlt_user_log_write_raw(&g_ProtobufData, const_cast<char*>(data.data() + offset),
                               static_cast<uint16_t>(length));
        if (count > 1)
            copy.set_fragment_index(static_cast<uint32_t>(i));
        writeTender(g_ProtobufData, copy);
        if (timestamp)
            useTimestamp(g_ProtobufData, *timestamp);
        if (!taken(dlt_user_log_write_finish(&g_ProtobufData)))
            return false;
    }
    return true;
}

// Serialization buffer of the protobuf form, reused under the protobuf lock.
std::string& protobufBuffer() {
    static std::string* const buffer = new std::string();
    return *buffer;
}

// Announcement payload, reused under the announcement lock.
std::vector<unsigned char>& announcementBuffer() {
    static std::vector<unsigned char>* const buffer = new std::vector<unsigned char>();
    return *buffer;
}

}  // namespace

DltLibraryLogger::DltLibraryLogger(const std::string& application, const std::string& description)
    : m_TranslationRegistered(false),
      m_TranslationContext(boost::make_shared<DltLibraryContext>()),
      m_Registered(false),
      m_Lost(0) {
    if ((state::outputMask() & MASK_REGISTER) == 0 || libraryUnusable())
        return;
    DltReturnValue result;
    {
        os::ScopedLock lock(registrationMutex());
        // The interface version of the headers this logger was built with.
        dlt_check_library_version(_DLT_PACKAGE_MAJOR_VERSION, _DLT_PACKAGE_MINOR_VERSION);
        result = dlt_register_app(application.c_str(), description.c_str());
        m_Registered = result == DLT_RETURN_OK;
        if (m_Registered) {
            followLibraryHandlers();
            g_Payload.store(askLibraryPayload(), std::memory_order_relaxed);
        }
    }
    if (!m_Registered) {
        classContext<DltLibraryLogger>().error("Logging disabled, dlt_register_app(%s) failed: %d",
                                               application.c_str(), static_cast<int>(result));
    }
}

DltLibraryLogger::~DltLibraryLogger() {
    // libdlt keeps what it still buffers and hands it over itself; only what never got there is
    // gone, and that is said where it outlives this logger.
    const unsigned int lost = lostMessages();
    if (lost != 0)
        fprintf(stderr, "DltLibraryLogger: %u records did not reach libdlt or were refused by it\n",
                lost);
}

void DltLibraryLogger::RegisterContext(boost::shared_ptr<Anchor> anchor, int logLevel,
                                       int traceStatus) {
    if (!anchor || libraryUnusable())
        return;
    attach(m_Contexts, m_Registered, *anchor, logLevel, traceStatus);
    // A context that registers after the daemon reported its id's level takes that level.
    int level = 0;
    if (state::externalDltConfiguration() && readyContext(*anchor) &&
        reportedLevel(anchor->m_Id, level))
        applyLevel(anchor->m_Id, level);
}

bool DltLibraryLogger::LogContext(boost::shared_ptr<Anchor> anchor, unsigned short mask,
                                  const std::string& definition, unsigned int timestamp,
                                  const DltTender& tender) {
    if (!anchor || !m_Registered || libraryUnusable())
        return false;
    os::ScopedLock lock(announcementMutex());
    if (g_LibraryClosed.load(std::memory_order_relaxed))
        return false;
    DltLibraryContext& translation = *m_TranslationContext;
    if (!m_TranslationRegistered && translation.attempts < kRegistrationAttempts) {
        ++translation.attempts;
        const uint8_t counter = translation.context.mcnt;
        DltReturnValue result;
        if (state::externalDltConfiguration()) {
            result =
                dlt_register_context(&translation.context, kTranslationId, kTranslationDescription);
        } else {
            result = dlt_register_context_ll_ts(&translation.context, kTranslationId,
                                                kTranslationDescription, DLT_LOG_VERBOSE,
                                                DLT_TRACE_STATUS_ON);
        }
        translation.context.mcnt = counter;
        m_TranslationRegistered = result >= DLT_RETURN_OK;
    }
    int32_t arguments = 0;
    std::vector<unsigned char>& payload = announcementBuffer();
    const size_t size = composeAnnouncement(payload, *anchor, mask, definition, tender, arguments);
    if (size == 0) {
        m_Lost.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    // Announcements are what makes the context ids readable, so they do not depend on the level
    // the daemon sets for "CTXT": a message built in a buffer of one's own passes no level test.
    DltContextData data{};
    if (dlt_user_log_write_start_w_given_buffer(&translation.context, &data, DLT_LOG_INFO,
                                                reinterpret_cast<char*>(payload.data()), size,
                                                arguments) != DLT_RETURN_TRUE)
        return false;
    useTimestamp(data, timestamp);
    // Not taken means not announced: the context tries again with its next record.
    return taken(dlt_user_log_write_finish_w_given_buffer(&data));
}

void DltLibraryLogger::LogMessage(boost::shared_ptr<Anchor> anchor, const std::string& text,
                                  const std::string& note, EMessageLogInfo level,
                                  unsigned int timestamp, const DltTender& tender) {
    DltLibraryContext* context =
        libraryUnusable() ? nullptr : recordContext(m_Contexts, m_Registered, anchor, level);
    if (!context) {
        m_Lost.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    os::ScopedLock lock(textMutex());
    if (g_LibraryClosed.load(std::memory_order_relaxed)) {
        m_Lost.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const int started = dlt_user_log_write_start(&context->context, &g_TextData, dltLevel(level));
    if (started <= 0) {
        if (started < 0)
            m_Lost.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const size_t notePayload = note.empty() ? 0 : kStringOverhead + note.size();
    writeText(g_TextData, text, notePayload + dlt::tenderPairSize(tender));
    if (!note.empty())
        writeString(g_TextData, note);
    writeTender(g_TextData, tender);
    useTimestamp(g_TextData, timestamp);
    if (!taken(dlt_user_log_write_finish(&g_TextData)))
        m_Lost.fetch_add(1, std::memory_order_relaxed);
}

void DltLibraryLogger::LogMessage(boost::shared_ptr<Anchor> anchor, EMessageLogInfo level,
                                  const google::protobuf::MessageLite& message,
                                  const DltTender& tender) {
    DltLibraryContext* context =
        libraryUnusable() ? nullptr : recordContext(m_Contexts, m_Registered, anchor, level);
    if (!context) {
        m_Lost.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const std::string typeName = message.GetTypeName();
    // A message without its required fields cannot be parsed by its reader: it is reported
    // instead, as the other outputs do.
    if (!message.IsInitialized()) {
        const std::string text =
            (boost::format(
                 "Can't serialize message of type \"%1%\" because it is missing required fields") %
             typeName)
                .str();
        LogMessage(anchor, text, std::string(), lowerToWarn(level),
                   static_cast<unsigned int>(Context::timestamp()), tender);
        return;
    }
    os::ScopedLock lock(protobufMutex());
    if (g_LibraryClosed.load(std::memory_order_relaxed)) {
        m_Lost.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::string& data = protobufBuffer();
    data.clear();
    if (!message.AppendToString(&data)) {
        m_Lost.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    DltTender copy(tender);
    if (IMessageLogger::compress(data, kCompressionThreshold))
        copy.set_compression(DltTender::ZLIB);
    if (!sendBinary(*context, level, strings::hash(typeName, 0), data, copy, nullptr, true))
        m_Lost.fetch_add(1, std::memory_order_relaxed);
}

void DltLibraryLogger::LogMessage(boost::shared_ptr<Anchor> anchor, unsigned int messageId,
                                  const std::string& data, EMessageLogInfo level,
                                  unsigned int timestamp, const DltTender& tender) {
    // Binary records are the startup logger's protobuf records, serialized before any output
    // existed: they go to libdlt as the protobuf form sends them.
    DltLibraryContext* context =
        libraryUnusable() ? nullptr : recordContext(m_Contexts, m_Registered, anchor, level);
    if (!context) {
        m_Lost.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    os::ScopedLock lock(protobufMutex());
    if (g_LibraryClosed.load(std::memory_order_relaxed) ||
        !sendBinary(*context, level, messageId, data, tender, &timestamp, true)) {
        m_Lost.fetch_add(1, std::memory_order_relaxed);
    }
}

bool DltLibraryLogger::flush(unsigned int timeoutMs) {
    if (!m_Registered)
        return true;
    // libdlt delivers nothing in the child of a fork.
    if (g_ForkedChild.load(std::memory_order_relaxed))
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int total = 0, used = 0;
        {
            os::ScopedLock lock(registrationMutex());
            if (g_LibraryClosed.load(std::memory_order_relaxed))
                return false;
            dlt_user_check_buffer(&total, &used);
            if (used > 0) {
                dlt_user_log_resend_buffer();
                dlt_user_check_buffer(&total, &used);
            }
        }
        if (used <= 0)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kFlushPause);
    }
}

unsigned int DltLibraryLogger::pendingBytes() const {
    if (!m_Registered || libraryUnusable())
        return 0;
    os::ScopedLock lock(registrationMutex());
    if (g_LibraryClosed.load(std::memory_order_relaxed))
        return 0;
    int total = 0, used = 0;
    dlt_user_check_buffer(&total, &used);
    return used > 0 ? static_cast<unsigned int>(used) : 0;
}

}  // namespace qel::base::log
