/*
 * Keeps log calls made before an output exists and replays them, in the order they came, into the
 * first real message logger. Until flush() sets m_Target, a call becomes a Message object in
 * m_Messages, which holds its own data and the copied anchor; calls beyond the capacity are only
 * counted. flush() sends a report, replays and empties the queue, then sets m_Target, and from
 * then on calls are forwarded directly. One mutex covers buffering, replay and forwarding, so a
 * call from another thread lands either in the queue before the flush or at the target after the
 * whole replay.
 */
#include <qel/base/log/StartupLogger.h>

#include <google/protobuf/message_lite.h>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include <qel/base/log/Context.h>
#include <qel/base/log/ProcessState.h>
#include "log/ClassContext.h"
#include "log/Tender.h"
#include "os/ForkSafety.h"
#include "strings/Lookup2.h"

namespace qel::base::log {

namespace {

// Stamps records whose call brings no timestamp: buffered protobuf records, the error texts that
// replace them, and the flush report.
unsigned int now100us() {
    return static_cast<unsigned int>(Context::timestamp());
}

// Shared by all instances; guards every operation, flush included. Never destroyed: threads that
// log before any output exists still take it while the process exits. A forked child finds it
// free.
os::Mutex& mMutex() {
    // The lambda makes creation and fork registration one static initialization, so threads racing
    // on the first call cannot get a mutex that is not yet registered.
    static os::Mutex* const mutex = [] {
        auto* created = new os::Mutex("StartupLogger");
        os::guardAcrossFork(*created, os::ForkRank::Startup);
        return created;
    }();
    return *mutex;
}

using AnchorCopies = std::map<boost::shared_ptr<Anchor>, boost::shared_ptr<Anchor> >;

// One copy per original anchor, shared by all of its buffered calls, so that a back end that
// attaches data to the anchor during the replayed registration finds it on the records too.
boost::shared_ptr<Anchor> copyOf(AnchorCopies& copies, const boost::shared_ptr<Anchor>& anchor) {
    // A null anchor is passed through, which keeps it from becoming a key in the map.
    if (!anchor)
        return anchor;
    // The lookup inserts an empty entry for a new anchor, filled just below. The copy is a
    // snapshot from the first buffered call, so later changes to the original do not reach the
    // replayed records. Three calls with one anchor give one copy and three messages that share
    // it.
    boost::shared_ptr<Anchor>& copy = copies[anchor];
    if (!copy)
        copy = boost::make_shared<Anchor>(*anchor);
    return copy;
}

// True when one more call fits; otherwise the call is counted as lost.
template <typename Messages>
bool hasRoom(const Messages& messages, unsigned int capacity, unsigned int& lost) {
    // With a capacity of 3, the fourth and fifth calls are dropped and the count becomes 2: the
    // oldest calls are kept, not the newest. A capacity of 0 buffers nothing and counts each call
    // that asks.
    if (messages.size() < capacity)
        return true;
    ++lost;
    return false;
}

}  // namespace

// --- buffered calls --------------------------------------------------------------------------

StartupLogger::Message::Message(boost::shared_ptr<Anchor> anchor_, unsigned int timestamp_,
                                const DltTender& tender_, EMessageLogInfo severity_)
    : anchor(std::move(anchor_)), timestamp(timestamp_), tender(tender_), severity(severity_) {}

StartupLogger::Message::~Message() = default;

// A registration carries no time, tender or severity, so the base gets 0, an empty tender and
// NONE; replay() passes none of them on.
class StartupLogger::RegisterMessage : public StartupLogger::Message {
public:
    RegisterMessage(boost::shared_ptr<Anchor> anchor, int logLevel_, int traceStatus_)
        : Message(std::move(anchor), 0, DltTender(), EMessageLogInfo::NONE),
          logLevel(logLevel_),
          traceStatus(traceStatus_) {}
    void replay(IMessageLogger& target) override {
        target.RegisterContext(anchor, logLevel, traceStatus);
    }

    int logLevel;
    int traceStatus;
};

class StartupLogger::ContextMessage : public StartupLogger::Message {
public:
    // Mask and definition come last here, unlike in LogContext(), so the arguments are reordered
    // where the object is made.
    ContextMessage(boost::shared_ptr<Anchor> anchor, unsigned int timestamp,
                   const DltTender& tender, unsigned short mask_, const std::string& definition_)
        : Message(std::move(anchor), timestamp, tender, EMessageLogInfo::NONE),
          mask(mask_),
          definition(definition_) {}
    void replay(IMessageLogger& target) override {
        target.LogContext(anchor, mask, definition, timestamp, tender);
    }

    unsigned short mask;
    std::string definition;
};

class StartupLogger::TextMessage : public StartupLogger::Message {
public:
    // Text and note are copied because the record path passes strings from the thread's scratch,
    // which its next record overwrites.
    TextMessage(boost::shared_ptr<Anchor> anchor, unsigned int timestamp, const DltTender& tender,
                EMessageLogInfo severity, const std::string& text_, const std::string& note_)
        : Message(std::move(anchor), timestamp, tender, severity), text(text_), note(note_) {}
    void replay(IMessageLogger& target) override {
        target.LogMessage(anchor, text, note, severity, timestamp, tender);
    }

    std::string text;
    std::string note;
};

// Holds a protobuf record already in serialized form. Replay uses the binary overload, so the
// target receives an id and bytes and never sees the message object.
class StartupLogger::BinMessage : public StartupLogger::Message {
public:
    BinMessage(boost::shared_ptr<Anchor> anchor, unsigned int timestamp, const DltTender& tender,
               EMessageLogInfo severity, unsigned int messageId_, std::string data_)
        : Message(std::move(anchor), timestamp, tender, severity),
          messageId(messageId_),
          data(std::move(data_)) {}
    void replay(IMessageLogger& target) override {
        target.LogMessage(anchor, messageId, data, severity, timestamp, tender);
    }

    unsigned int messageId;
    std::string data;
};

// --- the logger ------------------------------------------------------------------------------

boost::shared_ptr<StartupLogger> StartupLogger::create(unsigned int capacity) {
    return boost::make_shared<StartupLogger>(capacity);
}

StartupLogger::StartupLogger(unsigned int capacity) : m_Capacity(capacity), m_Lost(0) {}

StartupLogger::~StartupLogger() = default;

unsigned int StartupLogger::size() const {
    os::ScopedLock lock(mMutex());
    return static_cast<unsigned int>(m_Messages.size());
}

// The total is not reset by flush(), so it can still be read afterwards.
unsigned int StartupLogger::lost() const {
    os::ScopedLock lock(mMutex());
    return m_Lost;
}

void StartupLogger::RegisterContext(boost::shared_ptr<Anchor> anchor, int logLevel,
                                    int traceStatus) {
    os::ScopedLock lock(mMutex());
    // Forwarding happens with the mutex held, so the target's methods run one at a time for calls
    // that come through here. It passes the caller's own anchor; copies are used only for buffered
    // calls.
    if (m_Target) {
        m_Target->RegisterContext(anchor, logLevel, traceStatus);
    } else if (hasRoom(m_Messages, m_Capacity, m_Lost)) {
        m_Messages.push_back(boost::make_shared<RegisterMessage>(copyOf(m_AnchorCopies, anchor),
                                                                 logLevel, traceStatus));
    }
}

bool StartupLogger::LogContext(boost::shared_ptr<Anchor> anchor, unsigned short mask,
                               const std::string& definition, unsigned int timestamp,
                               const DltTender& tender) {
    os::ScopedLock lock(mMutex());
    if (m_Target)
        return m_Target->LogContext(anchor, mask, definition, timestamp, tender);
    // False tells the caller that the announcement was dropped; true below means it was queued,
    // not that an output has it.
    if (!hasRoom(m_Messages, m_Capacity, m_Lost))
        return false;
    m_Messages.push_back(boost::make_shared<ContextMessage>(copyOf(m_AnchorCopies, anchor),
                                                            timestamp, tender, mask, definition));
    return true;
}

void StartupLogger::LogMessage(boost::shared_ptr<Anchor> anchor, const std::string& text,
                               const std::string& note, EMessageLogInfo level,
                               unsigned int timestamp, const DltTender& tender) {
    os::ScopedLock lock(mMutex());
    if (m_Target) {
        m_Target->LogMessage(anchor, text, note, level, timestamp, tender);
    } else if (hasRoom(m_Messages, m_Capacity, m_Lost)) {
        m_Messages.push_back(boost::make_shared<TextMessage>(copyOf(m_AnchorCopies, anchor),
                                                             timestamp, tender, level, text, note));
    }
}

void StartupLogger::LogMessage(boost::shared_ptr<Anchor> anchor, EMessageLogInfo level,
                               const google::protobuf::MessageLite& message,
                               const DltTender& tender) {
    os::ScopedLock lock(mMutex());
    if (m_Target) {
        m_Target->LogMessage(anchor, level, message, tender);
        return;
    }
    // Room is checked before serializing, so a full queue costs no serialization work. The call is
    // counted as lost here, once.
    if (!hasRoom(m_Messages, m_Capacity, m_Lost))
        return;

    const std::string typeName = message.GetTypeName();
    std::string error;
    const size_t size = message.ByteSizeLong();
    // A size equal to the limit is refused too: with a limit of 1000, 999 bytes go on and 1000
    // become an error text.
    if (size >= state::logContainerMaxSize()) {
        error = (boost::format("Can't serialize message of type \"%1%\", size error:%2%") %
                 typeName % size)
                    .str();
    } else if (message.IsInitialized()) {
        // The message is serialized now because the caller may change or destroy it after this
        // call returns, long before the replay. The id is the hash of the type name with seed 0,
        // and the time is that of buffering, not of replay.
        try {
            std::string data = message.SerializeAsString();
            m_Messages.push_back(
                boost::make_shared<BinMessage>(copyOf(m_AnchorCopies, anchor), now100us(), tender,
                                               level, strings::hash(typeName, 0), std::move(data)));
            return;
        } catch (const std::exception&) {
            error = (boost::format("try/catch: Serialize message of type \"%1%\" failed - message "
                                   "probably modified concurrently during serialization") %
                     typeName)
                        .str();
        }
    } else {
        error =
            (boost::format(
                 "Can't serialize message of type \"%1%\" because it is missing required fields") %
             typeName)
                .str();
    }
    // The error text takes the place of the record. The text overload locks mMutex() again on this
    // thread, so the mutex must admit its owner twice. Nothing was queued since the room check, so
    // the text fits and no second loss is counted.
    LogMessage(anchor, error, std::string(), lowerToWarn(level), now100us(), tender);
}

void StartupLogger::LogMessage(boost::shared_ptr<Anchor> anchor, unsigned int messageId,
                               const std::string& data, EMessageLogInfo level,
                               unsigned int timestamp, const DltTender& tender) {
    // Binary records are never buffered (only protobuf records, after serialization); after the
    // flush they go on to the real logger like every other call.
    os::ScopedLock lock(mMutex());
    // Before the flush such a record is dropped without raising the lost count.
    if (m_Target)
        m_Target->LogMessage(anchor, messageId, data, level, timestamp, tender);
}

void StartupLogger::flush(boost::shared_ptr<IMessageLogger> target) {
    // A null target changes nothing: buffering goes on and a later flush can still deliver the
    // queue.
    if (!target)
        return;
    os::ScopedLock lock(mMutex());
    // Built before the replay, while the queue still has its full size. Five calls against a
    // capacity of 3 give "Queue saved:3 lost:2 (startup)".
    const std::string report =
        (boost::format("Queue saved:%1% lost:%2% (startup)") % m_Messages.size() % m_Lost).str();
    // Goes straight to the target, ahead of the replayed calls, so it needs no room in the queue.
    target->LogMessage(classContext<StartupLogger>().getAnchor(), report, std::string(),
                       EMessageLogInfo::DEBUG, now100us(), freshTender());
    while (!m_Messages.empty()) {
        // The local reference keeps the message alive after it leaves the queue and until its
        // replay ends.
        boost::shared_ptr<Message> message = m_Messages.front();
        m_Messages.pop_front();
        message->replay(*target);
    }
    // Cleared only after the last replay; this also drops the references to the original anchors
    // held as map keys.
    m_AnchorCopies.clear();
    // Set last: while it is empty, calls take the buffering branch, so nothing is forwarded ahead
    // of older queued calls.
    m_Target = target;
}

}  // namespace qel::base::log
