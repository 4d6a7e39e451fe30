#include <qel/base/log/DltStreamLogger.h>

#include <vector>

#include "log/dlt/ProtobufConversion.h"
#include "log/dlt/Record.h"
#include "log/output/LogContentQueue.h"

namespace qel::base::log {

namespace {

// Pieces up to this size (every text record) are built on the stack.
constexpr size_t kStackPieceSize = 2048;
// LEN counts HTYP, MCNT and LEN itself, which the stream puts in front of the piece.
constexpr size_t kMaxPieceSize = dlt::kMaxMessageLength - dlt::kFramePrefixSize;

// Writes the record into one buffer and hands it to the queue.
void emit(LogContentQueue& queue, dlt::Record& record) {
    unsigned char stack[kStackPieceSize];
    unsigned char* buffer = stack;
    if (record.pieceSize() > kStackPieceSize) {
        thread_local std::vector<unsigned char> t_Large;
        if (t_Large.size() < record.pieceSize())
            t_Large.resize(record.pieceSize());
        buffer = t_Large.data();
    }
    // A tender that cannot be serialized after all leaves out its pair and nothing else.
    if (!record.writePiece(buffer))
        record.writePiece(buffer);
    queue.write(reinterpret_cast<const char*>(buffer), record.pieceSize());
}

}  // namespace

boost::shared_ptr<IMessageLogger> DltStreamLogger::create(
    boost::shared_ptr<LogContentQueue> queue) {
    return boost::shared_ptr<IMessageLogger>(new DltStreamLogger(std::move(queue)));
}

DltStreamLogger::DltStreamLogger(boost::shared_ptr<LogContentQueue> queue)
    : m_Queue(std::move(queue)) {}

void DltStreamLogger::RegisterContext(boost::shared_ptr<Anchor>, int, int) {}

bool DltStreamLogger::LogContext(boost::shared_ptr<Anchor> anchor, unsigned short mask,
                                 const std::string& definition, unsigned int timestamp,
                                 const DltTender& tender) {
    if (!m_Queue)
        return false;
    dlt::Record record = dlt::Record::announcement(*anchor, mask, definition, timestamp, tender);
    // A name too long for one message cannot be announced: the context tries again later.
    if (record.pieceSize() > kMaxPieceSize) {
        m_Lost.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    emit(*m_Queue, record);
    return true;
}

void DltStreamLogger::LogMessage(boost::shared_ptr<Anchor> anchor, const std::string& text,
                                 const std::string& note, EMessageLogInfo level,
                                 unsigned int timestamp, const DltTender& tender) {
    if (!m_Queue)
        return;
    dlt::Record record = dlt::Record::text(anchor->m_Id, level, timestamp, text, note, tender);
    if (record.pieceSize() > kMaxPieceSize && !record.cutText(kMaxPieceSize)) {
        m_Lost.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    emit(*m_Queue, record);
}

void DltStreamLogger::LogMessage(boost::shared_ptr<Anchor> anchor, EMessageLogInfo level,
                                 const google::protobuf::MessageLite& message,
                                 const DltTender& tender) {
    if (!m_Queue)
        return;
    dlt::logProtobufAsBinary(*this, std::move(anchor), level, message, tender,
                             dlt::streamFragmentPayload());
}

void DltStreamLogger::LogMessage(boost::shared_ptr<Anchor> anchor, unsigned int messageId,
                                 const std::string& data, EMessageLogInfo level,
                                 unsigned int timestamp, const DltTender& tender) {
    if (!m_Queue)
        return;
    dlt::composeBinaryWithin(
        dlt::kMaxMessageLength, anchor->m_Id, level, timestamp, messageId, data, tender,
        [&](dlt::Record& record) { emit(*m_Queue, record); },
        [&] { m_Lost.fetch_add(1, std::memory_order_relaxed); });
}

}  // namespace qel::base::log
