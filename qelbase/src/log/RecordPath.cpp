// The record path: what a text or protobuf record goes through, from the level test to the
// output. Every step of a record on the calling thread, and the file it lives in. This is the
// one map of it (docs/architecture.md points here); keep it true when a step moves.
//
//  1. Level test: Context::debug() etc. (qel/base/log/Context.h, inline) test one bit of the
//     context's flags; an unresolved context resolves itself first (ContextImplementation.cpp,
//     resolve(): an id from the lookup2 hash of its name, the configured definitions).
//  2. Entry: Context::logf() / logText() / logMessage() below, or IContext::log() for code that
//     holds the interface. The record enters a RecordSection (RecordSection.h): until it ends,
//     the registry and message logger it reads stay alive.
//  3. Registry: the installed IContextLogging (GlobalContextLogging.cpp unless the application
//     installed its own) receives logFormatted / logText / logMessage and calls back
//     formatAndDeliver / deliverText / deliverMessage below.
//  4. Formatting (text records): strings::formatPrintf into a 1024-byte stack buffer; a longer
//     text is cut at a UTF-8 boundary and marked "...size error:N".
//  5. Limiter: an optional per-call filter, asked under the echo mutex (Limiters.cpp).
//  6. Message logger: the published one, checked against the exported slot (else the startup
//     logger, StartupLogger.cpp, which replays into the first output); ProcessStateInternal.h
//     has the rule.
//  7. Announcement: the context is announced when it was not in the last five minutes or the
//     message logger changed (ContextImplementation.cpp, announceIfDue()).
//  8. Hand-over: IMessageLogger::LogMessage with the anchor, the severity, one clock reading and
//     one tender (Tender.h). A protobuf record is serialized there, compressed when that pays
//     (dlt/Compression.cpp) and split into fragments of the container size, each a binary
//     record (dlt/ProtobufConversion.cpp).
//  9. Encoding: the back end composes the DLT message with dlt::Record (dlt/Record.cpp).
// 10. Delivery, by output:
//     - the stream logger (output/DltStreamLogger.cpp) writes a content piece into the content
//       queue (output/LogContentQueue.cpp), which hands it to the attached stream at once or
//       keeps it; the stream adds storage header, counter and length (output/LogStream.cpp) and
//       delivers: a file (output/LogFileStream.cpp), a callback (output/LogCallbackStream.cpp),
//       the viewers of a TCP server (output/LogSocketServer.cpp, written by the worker of
//       os/BoostSocketServerAdapter.cpp), a TCP collector (output/LogSocketClient.cpp,
//       os/BoostSocketClientAdapter.cpp), or an IPC collector (output/IPCLogClient.cpp over
//       os/SocketStreamClient.cpp; the collector's output/IPCLogServer.cpp puts the piece into
//       its own queue);
//     - the daemon logger (output/DltDaemonLogger.cpp) writes user header and message into the
//       DLT daemon's FIFO;
//     - the libdlt logger (output/DltLibraryLogger.cpp) hands the record to the DLT user library.
// 11. Echo: one line on standard output when the output mask and the context allow it.
#include <qel/base/log/Context.h>
#include <qel/base/log/ContextImplementation.h>

#include <stdio.h>
#include <string.h>

#include <charconv>
#include <exception>
#include <iostream>
#include <sstream>

#include <google/protobuf/message_lite.h>
#include <boost/format.hpp>

#include <qel/base/log/IContextLogging.h>
#include <qel/base/log/IMessageLogger.h>
#include <qel/base/log/Limiter.h>
#include <qel/base/log/LogBag.h>
#include <qel/base/log/ProcessState.h>

#include "log/ClassContext.h"
#include "log/ProcessStateInternal.h"
#include "log/RecordSection.h"
#include "log/Tender.h"
#include "os/Clock.h"
#include "strings/PrintfFormat.h"
#include "strings/Utf8Cut.h"

namespace qel::base::log {

namespace {

constexpr size_t kTextCapacity = 1024;
constexpr size_t kMarkerSpace = 100;

// Start-up, a changed slot, or no logger at all: under LogMutex, the mirror is brought up to
// date and the slot's logger (or the startup logger) is held for the length of the record.
IMessageLogger* recordLoggerSlow(boost::shared_ptr<IMessageLogger>& held) {
    if (state::isShutDown())
        return nullptr;
    boost::shared_ptr<IMessageLogger> replaced;
    {
        os::ScopedLock lock(GetLogMutex());
        replaced = publishMessageLoggerLocked();
        held = LogBag::GetIMessageLogger(true);
    }
    // This record runs inside a section, so the replaced logger is kept until a later
    // retirement finds no record using it.
    if (replaced)
        retireReplaced(std::move(replaced));
    return held.get();
}

IMessageLogger* recordLogger(boost::shared_ptr<IMessageLogger>& held) {
    if (IMessageLogger* logger = hot::publishedMessageLogger())
        return logger;
    return recordLoggerSlow(held);
}

inline bool echoEnabled(ContextImplementation& context) {
    return (hot::outputMask() & IContext::MASK_ECHO) != 0 && context.isEnabled(IContext::MASK_ECHO);
}

// The tender every record carries: process id and calling thread, in the thread's own reusable
// message.
inline const DltTender& tenderIn(RecordScratch& slot) {
    slot.tender.set_process_id(hot::processId());
    slot.tender.set_thread_id(static_cast<uint32_t>(slot.threadId));
    return slot.tender;
}

// The name is looked up before the echo mutex is taken: the lookup takes LogMutex, which is
// never requested while the echo mutex is held.
std::string echoName(const boost::shared_ptr<Anchor>& anchor) {
    std::string name;
    if (IContextLogging* registry = hot::installedRegistry())
        registry->findContextName(anchor->m_Id, name);
    return name;
}

}  // namespace

// --- 2. entry ------------------------------------------------------------------------------

void Context::logf(EMessageLogInfo severity, Limiter* limiter, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logv(severity, limiter, format, args);
    va_end(args);
}

void Context::logv(EMessageLogInfo severity, Limiter* limiter, const char* format, va_list args) {
    RecordSection section;
    if (IContextLogging* registry = ContextImplementation::ensureRegistry())
        registry->logFormatted(impl(), limiter, static_cast<int>(severity), format, args);
}

void Context::logMessage(EMessageLogInfo severity, const google::protobuf::MessageLite& message) {
    RecordSection section;
    if (IContextLogging* registry = ContextImplementation::ensureRegistry())
        registry->logMessage(impl(), static_cast<int>(severity), message);
}

void Context::logText(EMessageLogInfo severity, const std::string& text) {
    RecordSection section;
    if (IContextLogging* registry = ContextImplementation::ensureRegistry())
        registry->logText(impl(), text.c_str(), nullptr, static_cast<int>(severity));
}

void Context::logStream(EMessageLogInfo severity, std::ostream* stream) {
    const std::ostringstream* text = dynamic_cast<const std::ostringstream*>(stream);
    if (text)
        logText(severity, text->str());
}

void Context::logFormat(EMessageLogInfo severity, const boost::format& format) {
    std::string text;
    try {
        text = format.str();
    } catch (const std::exception& e) {
        // A format with missing or surplus arguments is the caller's mistake; it is reported as
        // a record of its own instead of an exception that escapes a log call.
        classContext<Context>().error("Invalid boost::format record of '%s': %s",
                                      getAnchor()->m_Name.c_str(), e.what());
        return;
    }
    logText(severity, text);
}

void ContextImplementation::log(Level level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log(level, format, args);
    va_end(args);
}

void ContextImplementation::log(Level level, const char* format, va_list args) {
    if (!isEnabled(level))
        return;
    RecordSection section;
    if (IContextLogging* registry = ensureRegistry())
        registry->logFormatted(this, nullptr, severityOf(level), format, args);
}

void ContextImplementation::log(Level level, const google::protobuf::MessageLite& message) {
    if (!isEnabled(level))
        return;
    RecordSection section;
    if (IContextLogging* registry = ensureRegistry())
        registry->logMessage(this, severityOf(level), message);
}

// --- 4. formatting ---------------------------------------------------------------------------

void ContextImplementation::formatAndDeliver(Limiter* limiter, int severity, const char* format,
                                             va_list args) {
    ensureResolved();
    char buffer[kTextCapacity + kMarkerSpace];
    const int n = strings::formatPrintf(buffer, kTextCapacity, format, args);
    if (n <= 0)
        return;
    size_t length = static_cast<size_t>(n);
    if (length >= kTextCapacity) {
        // The marker is put together by hand: a printf call would cost as much as the text.
        static const char kMarker[] = "...size error:";
        const size_t cut = strings::utf8CompleteLength(buffer, kTextCapacity - 1);
        memcpy(buffer + cut, kMarker, sizeof kMarker - 1);
        char* const digits = buffer + cut + sizeof kMarker - 1;
        length = static_cast<size_t>(std::to_chars(digits, buffer + sizeof buffer, n).ptr - buffer);
    }
    deliverText(buffer, length, limiter, severity);
}

// --- 5 to 8 and 11. limiter, message logger, announcement, hand-over, echo -------------------

void ContextImplementation::deliverText(const char* text, Limiter* limiter, int severity) {
    deliverText(text, strlen(text), limiter, severity);
}

void ContextImplementation::deliverText(const char* text, size_t length, Limiter* limiter,
                                        int severity) {
    if (limiter) {
        os::ScopedLock lock(state::echoMutex());
        if (limiter->shouldSuppress(text))
            return;
    }

    boost::shared_ptr<IMessageLogger> held;
    IMessageLogger* logger = recordLogger(held);
    // One clock reading serves the record's timestamp and the announcement check.
    const uint64_t now = os::clock::monotonicNanoseconds();
    announceIfDue(announceTimeAt(now));

    if (logger) {
        const unsigned int timestamp = static_cast<unsigned int>(now / 100000ULL);
        const EMessageLogInfo level = static_cast<EMessageLogInfo>(severity);
        RecordScratch* slot = RecordSection::scratch();
        if (slot != nullptr && !slot->busy) {
            slot->busy = true;
            slot->text.assign(text, length);
            if (limiter) {
                slot->note = limiter->description();
            } else {
                slot->note.clear();
            }
            logger->LogMessage(m_Anchor, slot->text, slot->note, level, timestamp, tenderIn(*slot));
            slot->busy = false;
        } else {
            logger->LogMessage(m_Anchor, std::string(text, length),
                               limiter ? limiter->description() : std::string(), level, timestamp,
                               freshTender());
        }
    }

    if (echoEnabled(*this))
        echoText(text, limiter, severity);
}

void ContextImplementation::deliverMessage(int severity,
                                           const google::protobuf::MessageLite& message) {
    ensureResolved();
    boost::shared_ptr<IMessageLogger> held;
    if (IMessageLogger* logger = recordLogger(held)) {
        RecordScratch* slot = RecordSection::scratch();
        if (slot != nullptr && !slot->busy) {
            slot->busy = true;
            logger->LogMessage(m_Anchor, static_cast<EMessageLogInfo>(severity), message,
                               tenderIn(*slot));
            slot->busy = false;
        } else {
            logger->LogMessage(m_Anchor, static_cast<EMessageLogInfo>(severity), message,
                               freshTender());
        }
    }
    announce(false);
    if (echoEnabled(*this))
        echoMessage(message);
}

void ContextImplementation::echoText(const char* text, Limiter* limiter, int severity) {
    const std::string name = echoName(m_Anchor);
    const std::string description = limiter ? limiter->description() : std::string();
    os::ScopedLock lock(state::echoMutex());
    std::cout << state::ecuId() << "::" << state::applicationId() << "::" << name
              << "::" << severityName(severity) << " \"" << text << "\"";
    if (limiter)
        std::cout << " " << description;
    std::cout << std::endl;
}

void ContextImplementation::echoMessage(const google::protobuf::MessageLite& message) {
    const std::string name = echoName(m_Anchor);
    os::ScopedLock lock(state::echoMutex());
    std::cout << state::ecuId() << ":" << state::applicationId() << ":" << name << " "
              << message.GetTypeName() << " "
              << "size=" << message.ByteSizeLong() << std::endl;
}

}  // namespace qel::base::log
