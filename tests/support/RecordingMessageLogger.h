/*
 * Turns each logger call into a Call and appends it to one list, in the order in which the calls
 * take the lock. The overrides fill a Call from make() and pass it to add(); the readers work on
 * copies taken under the same mutex, so a test can look at the list while other threads still log.
 * texts() builds on callsOf(), which builds on calls().
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <google/protobuf/message_lite.h>
#include <boost/make_shared.hpp>

#include <qel/base/log/IMessageLogger.h>

namespace qel::test {

// A message logger that keeps every call, for tests of the record path.
class RecordingMessageLogger : public qel::base::log::IMessageLogger {
public:
    // One value per override, so that the three LogMessage() overloads can be told apart
    // afterwards.
    enum Kind { REGISTER, CONTEXT, TEXT, PROTOBUF, BINARY };

    // One flat record serves all kinds. Fields that a kind does not supply keep their defaults,
    // for example level -1 for CONTEXT. `kind` has no default and is set by make().
    struct Call {
        Kind kind;
        boost::shared_ptr<qel::base::log::Anchor> anchor;
        std::string name;  // anchor name and id at the time of the call
        std::string id;
        std::string text;        // text, definition or serialized message
        std::string note;        // note, or the protobuf type name
        int level = -1;          // severity, or the registration's log level
        unsigned int value = 0;  // mask, message id or trace status
        unsigned int timestamp = 0;
        qel::base::log::DltTender tender;
    };

    void RegisterContext(boost::shared_ptr<qel::base::log::Anchor> anchor, int logLevel,
                         int traceStatus) override {
        Call c = make(REGISTER, anchor);
        c.level = logLevel;
        // A negative status wraps around: -1 is stored as 4294967295 where unsigned int has 32
        // bits.
        c.value = static_cast<unsigned int>(traceStatus);
        add(c);
    }
    bool LogContext(boost::shared_ptr<qel::base::log::Anchor> anchor, unsigned short mask,
                    const std::string& definition, unsigned int timestamp,
                    const qel::base::log::DltTender& tender) override {
        Call c = make(CONTEXT, anchor);
        c.value = mask;
        c.text = definition;
        c.timestamp = timestamp;
        c.tender = tender;
        add(c);
        // The announcement is recorded before this answer, so a refused one shows up in calls()
        // too.
        return acceptAnnouncements;
    }
    void LogMessage(boost::shared_ptr<qel::base::log::Anchor> anchor, const std::string& text,
                    const std::string& note, qel::base::log::EMessageLogInfo level,
                    unsigned int timestamp, const qel::base::log::DltTender& tender) override {
        Call c = make(TEXT, anchor);
        c.text = text;
        c.note = note;
        c.level = static_cast<int>(level);
        c.timestamp = timestamp;
        c.tender = tender;
        add(c);
    }
    void LogMessage(boost::shared_ptr<qel::base::log::Anchor> anchor,
                    qel::base::log::EMessageLogInfo level,
                    const google::protobuf::MessageLite& message,
                    const qel::base::log::DltTender& tender) override {
        // This overload receives no timestamp, so the field stays 0.
        Call c = make(PROTOBUF, anchor);
        // Serialized during the call, because the message is only a reference and its owner may
        // change or destroy it afterwards.
        c.text = message.SerializeAsString();
        c.note = message.GetTypeName();
        c.level = static_cast<int>(level);
        c.tender = tender;
        add(c);
    }
    void LogMessage(boost::shared_ptr<qel::base::log::Anchor> anchor, unsigned int messageId,
                    const std::string& data, qel::base::log::EMessageLogInfo level,
                    unsigned int timestamp, const qel::base::log::DltTender& tender) override {
        Call c = make(BINARY, anchor);
        c.value = messageId;
        c.text = data;
        c.level = static_cast<int>(level);
        c.timestamp = timestamp;
        c.tender = tender;
        add(c);
    }

    // Returns a copy, so the lock is not held while the caller walks through the list and later
    // calls cannot invalidate its iterators.
    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Calls;
    }
    // Must not lock m_Mutex itself: calls() does so, and a std::mutex locked twice by one thread
    // is undefined behaviour. The order of the calls is kept.
    std::vector<Call> callsOf(Kind kind) const {
        std::vector<Call> out;
        for (const Call& c : calls())
            if (c.kind == kind)
                out.push_back(c);
        return out;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const Call& c : callsOf(TEXT))
            out.push_back(c.text);
        return out;
    }
    // Also drops the anchor references held by the recorded calls.
    void clear() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Calls.clear();
    }

    // Read outside m_Mutex, so set it before other threads start to log.
    bool acceptAnnouncements = true;

private:
    // Copies name and id because the anchor is shared and may change later. A null anchor is
    // accepted and leaves both empty.
    static Call make(Kind kind, const boost::shared_ptr<qel::base::log::Anchor>& anchor) {
        Call c;
        c.kind = kind;
        c.anchor = anchor;
        if (anchor) {
            c.name = anchor->m_Name;
            c.id = anchor->m_Id;
        }
        return c;
    }
    // The only place that appends. The Call is built before the lock is taken, so logging threads
    // hold it just for the copy.
    void add(const Call& c) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Calls.push_back(c);
    }

    // Mutable so that the const readers can lock it.
    mutable std::mutex m_Mutex;
    std::vector<Call> m_Calls;
};

}  // namespace qel::test
