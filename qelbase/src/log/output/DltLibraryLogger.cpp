#include <qel/base/log/DltLibraryLogger.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <dlt/dlt.h>
#include <google/protobuf/message_lite.h>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include <qel/base/log/Context.h>
#include <qel/base/log/ProcessState.h>
#include <qel/base/os/Mutex.h>
#include "log/ClassContext.h"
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
};

namespace {

constexpr unsigned int MASK_REGISTER = 0x400;
constexpr const char* kTranslationId = "CTXT";
constexpr const char* kTranslationDescription = "Context hash translation";
constexpr unsigned int kCompressionThreshold = 100;
// Payload bytes one libdlt message can carry (its message-building buffer). Arguments beyond it
// are dropped by libdlt one by one, so every record is composed to fit.
constexpr size_t kLibraryPayload = DLT_USER_BUF_MAX_SIZE;
// A string argument: type info, 16-bit length, the terminating zero libdlt adds.
constexpr size_t kStringOverhead = dlt::kDataArgumentHeaderSize + 1;
// Signed tag, signed message id, raw header.
constexpr size_t kBinaryOverhead = 2 * dlt::kNumberArgumentSize + dlt::kDataArgumentHeaderSize;
constexpr size_t kTenderBufferSize = 64;
constexpr auto kFlushPause = std::chrono::milliseconds(1);

// The four process-wide locks: context registration (and the queries of libdlt's buffer),
// announcements, text records, protobuf and binary records. Each logging operation builds its
// message in the DltContextData of its kind under its lock and takes no second one; libdlt
// serialises its own state. Never destroyed: records may still arrive while the process exits.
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

DltContextData g_AnnouncementData;
DltContextData g_TextData;
DltContextData g_ProtobufData;

// Set at process exit, just before libdlt's own exit handler unregisters the application and
// frees the library's state (the log levels every DltContext points to among it): from then on
// nothing may call into libdlt, and records are counted as lost instead. Written and read under
// all four locks.
bool g_LibraryClosed = false;

void closeLibraryAtExit() {
    os::ScopedLock registration(registrationMutex());
    os::ScopedLock announcement(announcementMutex());
    os::ScopedLock text(textMutex());
    os::ScopedLock protobuf(protobufMutex());
    g_LibraryClosed = true;
}

// Exit handlers run in the reverse order of their registration: registered after libdlt's own
// (which dlt_register_app installs when it initialises the library), this one runs before it.
void closeLibraryBeforeItsExitHandler() {
    static const bool registered = ::atexit(&closeLibraryAtExit) == 0;
    (void)registered;
}

DltLogLevelType dltLevel(EMessageLogInfo level) {
    return static_cast<DltLogLevelType>(static_cast<int>(level));
}

// True when libdlt took the message: written into the FIFO, or kept in its own buffer while the
// FIFO is full or gone (PIPE_FULL, PIPE_ERROR), to be handed over later.
bool taken(DltReturnValue result) {
    return result >= DLT_RETURN_OK || result == DLT_RETURN_PIPE_FULL ||
           result == DLT_RETURN_PIPE_ERROR;
}

// The context of an anchor, once its registration is complete; null before.
DltLibraryContext* readyContext(const Anchor& anchor) {
    DltLibraryContext* context = anchor.m_DltContext.get();
    return context && context->ready.load(std::memory_order_acquire) ? context : nullptr;
}

// The library context for the anchor's id, registered now when no anchor with that id was
// registered before, and attached to the anchor. Null when libdlt is not in use.
DltLibraryContext* attach(std::map<std::string, boost::shared_ptr<DltLibraryContext> >& contexts,
                          bool registered, Anchor& anchor, int logLevel, int traceStatus) {
    os::ScopedLock lock(registrationMutex());
    if (!registered || g_LibraryClosed)
        return nullptr;
    if (DltLibraryContext* context = readyContext(anchor))
        return context;
    boost::shared_ptr<DltLibraryContext>& slot = contexts[anchor.m_Id];
    if (!slot) {
        auto context = boost::make_shared<DltLibraryContext>();
        // The result is not examined: a context libdlt did not take refuses every record,
        // which counts them.
        if (state::externalDltConfiguration()) {
            dlt_register_context(&context->context, anchor.m_Id.c_str(), anchor.m_Name.c_str());
        } else {
            dlt_register_context_ll_ts(&context->context, anchor.m_Id.c_str(),
                                       anchor.m_Name.c_str(), logLevel, traceStatus);
        }
        context->ready.store(true, std::memory_order_release);
        slot = std::move(context);
    }
    anchor.m_DltContext = slot;
    return slot.get();
}

// The context a record of `anchor` goes to. Records of an anchor that was not registered (the
// startup logger's copies, contexts that log before their registration reached this logger)
// register its id with libdlt now, at the verbose level: the context's own mask has filtered
// the record already.
DltLibraryContext* recordContext(
    std::map<std::string, boost::shared_ptr<DltLibraryContext> >& contexts, bool registered,
    const boost::shared_ptr<Anchor>& anchor) {
    if (!anchor)
        return nullptr;
    if (DltLibraryContext* context = readyContext(*anchor))
        return context;
    return attach(contexts, registered, *anchor, DLT_LOG_VERBOSE, DLT_TRACE_STATUS_ON);
}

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

// A record text that leaves `reserve` payload bytes for the arguments after it: a longer text
// is cut at a character boundary and marked "...size error:<length>", as the other outputs do,
// instead of being cut by libdlt, which would leave no room for the tender.
void writeText(DltContextData& data, const std::string& text, size_t reserve) {
    const size_t used = static_cast<size_t>(data.size) + reserve + kStringOverhead;
    if (used + text.size() <= kLibraryPayload) {
        writeString(data, text);
        return;
    }
    char marker[32];
    const int markerLength = snprintf(marker, sizeof marker, "...size error:%zu", text.size());
    if (markerLength <= 0 || used + static_cast<size_t>(markerLength) >= kLibraryPayload) {
        writeString(data, text);
        return;
    }
    char cut[kLibraryPayload];
    const size_t room = kLibraryPayload - used - static_cast<size_t>(markerLength);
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

// Sends one binary record, or its fragments when it does not fit into one libdlt message, under
// the protobuf lock. Stops at the first fragment libdlt does not start (level disabled, or
// refused). `timestamp` null lets libdlt stamp each message. False when part of the record was
// refused.
bool sendBinary(DltLibraryContext& context, EMessageLogInfo level, uint32_t messageId,
                const std::string& data, const DltTender& tender, const unsigned int* timestamp,
                bool mayFragment) {
    const size_t whole = kBinaryOverhead + data.size() + dlt::tenderPairSize(tender);
    size_t chunk = data.size();
    size_t count = 1;
    DltTender copy(tender);
    if (whole > kLibraryPayload) {
        chunk = dlt::fragmentPayloadWithin(kLibraryPayload);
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

}  // namespace

DltLibraryLogger::DltLibraryLogger(const std::string& application, const std::string& description)
    : m_TranslationRegistered(false),
      m_TranslationContext(boost::make_shared<DltLibraryContext>()),
      m_Registered(false),
      m_Lost(0) {
    if ((state::outputMask() & MASK_REGISTER) == 0)
        return;
    os::ScopedLock lock(registrationMutex());
    if (g_LibraryClosed)
        return;
    // The interface version this logger was written against; a newer library only warns.
    dlt_check_library_version("2", "11");
    const DltReturnValue result = dlt_register_app(application.c_str(), description.c_str());
    m_Registered = result == DLT_RETURN_OK;
    if (m_Registered) {
        closeLibraryBeforeItsExitHandler();
    } else {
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
    if (!anchor || readyContext(*anchor))
        return;
    attach(m_Contexts, m_Registered, *anchor, logLevel, traceStatus);
}

bool DltLibraryLogger::LogContext(boost::shared_ptr<Anchor> anchor, unsigned short mask,
                                  const std::string& definition, unsigned int timestamp,
                                  const DltTender& tender) {
    if (!anchor || !m_Registered)
        return false;
    os::ScopedLock lock(announcementMutex());
    if (g_LibraryClosed)
        return false;
    DltContext& translation = m_TranslationContext->context;
    if (!m_TranslationRegistered) {
        m_TranslationRegistered = true;
        if (state::externalDltConfiguration()) {
            dlt_register_context(&translation, kTranslationId, kTranslationDescription);
        } else {
            dlt_register_context_ll_ts(&translation, kTranslationId, kTranslationDescription,
                                       DLT_LOG_VERBOSE, DLT_TRACE_STATUS_ON);
        }
    }
    if (dlt_user_log_write_start(&translation, &g_AnnouncementData, DLT_LOG_INFO) <= 0)
        return false;
    writeString(g_AnnouncementData, anchor->m_Name);
    writeString(g_AnnouncementData, anchor->m_Id);
    dlt_user_log_write_uint16(&g_AnnouncementData, mask);
    writeString(g_AnnouncementData, definition);
    writeTender(g_AnnouncementData, tender);
    useTimestamp(g_AnnouncementData, timestamp);
    // Not taken means not announced: the context tries again with its next record.
    return taken(dlt_user_log_write_finish(&g_AnnouncementData));
}

void DltLibraryLogger::LogMessage(boost::shared_ptr<Anchor> anchor, const std::string& text,
                                  const std::string& note, EMessageLogInfo level,
                                  unsigned int timestamp, const DltTender& tender) {
    DltLibraryContext* context = recordContext(m_Contexts, m_Registered, anchor);
    if (!context) {
        m_Lost.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    os::ScopedLock lock(textMutex());
    if (g_LibraryClosed) {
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
    DltLibraryContext* context = recordContext(m_Contexts, m_Registered, anchor);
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
    if (g_LibraryClosed) {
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
    DltLibraryContext* context = recordContext(m_Contexts, m_Registered, anchor);
    if (!context) {
        m_Lost.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    os::ScopedLock lock(protobufMutex());
    if (g_LibraryClosed ||
        !sendBinary(*context, level, messageId, data, tender, &timestamp, true)) {
        m_Lost.fetch_add(1, std::memory_order_relaxed);
    }
}

bool DltLibraryLogger::flush(unsigned int timeoutMs) {
    if (!m_Registered)
        return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int total = 0, used = 0;
        {
            os::ScopedLock lock(registrationMutex());
            if (g_LibraryClosed)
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
    if (!m_Registered)
        return 0;
    os::ScopedLock lock(registrationMutex());
    if (g_LibraryClosed)
        return 0;
    int total = 0, used = 0;
    dlt_user_check_buffer(&total, &used);
    return used > 0 ? static_cast<unsigned int>(used) : 0;
}

}  // namespace qel::base::log
