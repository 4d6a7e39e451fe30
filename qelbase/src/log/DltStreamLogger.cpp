/*
 * Turns log records into DLT content pieces and writes them into a LogContentQueue. The LogMessage
 * and LogContext overloads describe their arguments as PieceArgument values that borrow the
 * caller's strings, then emitPiece adds up the exact size, picks a buffer, has encodePiece fill it
 * and passes the bytes to the queue. Protobuf messages take another way: they go to
 * logProtobufAsBinary together with this logger and the fragment size. The functions here take no
 * lock, as a piece is built on the stack or in a thread-local buffer. Without a queue a record is
 * dropped at the start of the call.
 */
#include <qel/base/log/DltStreamLogger.h>

#include <vector>

#include <qel/base/log/ProcessState.h>
#include "log/LogContentQueue.h"
#include "log/dlt/Encoding.h"
#include "log/dlt/ProtobufConversion.h"

namespace qel::base::log {

namespace {

// Pieces up to this size (every text record) are built on the stack.
constexpr size_t STACK_PIECE_SIZE = 2048;

// One argument of a content piece: a number, or a string or raw argument over borrowed bytes.
struct PieceArgument {
    // Decides which of the other fields count: `number` for TYPE_SINT32, `data` and `length` for
    // strings and raw bytes.
    uint32_t typeInfo;
    // Borrowed from the std::string given to text() or raw(), which has to stay alive and
    // unchanged until emitPiece returns.
    const char* data;
    size_t length;
    uint32_t number;

    static PieceArgument text(const std::string& s) {
        return {dlt::TYPE_STRING, s.data(), s.size(), 0};
    }
    static PieceArgument raw(const std::string& s) {
        return {dlt::TYPE_RAW, s.data(), s.size(), 0};
    }
    static PieceArgument signed32(uint32_t bits) { return {dlt::TYPE_SINT32, nullptr, 0, bits}; }

    bool isNumber() const { return typeInfo == dlt::TYPE_SINT32; }
    // Has to agree with what write() produces to the byte: emitPiece sizes the buffer by it and
    // queues that many bytes without looking at where the encoding ended.
    size_t size() const {
        return isNumber() ? dlt::NUMBER_ARGUMENT_SIZE : dlt::dataArgumentSize(length);
    }
    unsigned char* write(unsigned char* at) const {
        return isNumber() ? dlt::raw::numberArgument(at, typeInfo, number)
                          : dlt::raw::dataArgument(at, typeInfo, data, length);
    }
};

// Writes the piece into `at`, which has room for exactly its size; the end of the piece, or
// null when the tender could not be serialized after all.
unsigned char* encodePiece(unsigned char* at, const std::string& ctid, int level,
                           unsigned int timestamp, const PieceArgument* arguments, size_t count,
                           const DltTender& tender, size_t tenderSize) {
    // The tender pair counts as two arguments, so a text with a note and a tender gives 2 + 2 = 4.
    // The longest list here, a context announcement with a tender, gives 6, well within the
    // uint8_t it is cast to.
    const size_t noar = count + (tenderSize != 0 ? 2 : 0);
    // The fields follow each other without gaps: ECU id, big-endian timestamp, extended header,
    // arguments, tender pair. Each helper returns the position for the next one, so the order of
    // the calls is the layout of the piece.
    at = dlt::raw::bigEndian32(dlt::raw::id(at, state::ecuId()), timestamp);
    at = dlt::raw::extendedHeader(at, dlt::withLevel(dlt::MSIN_VERBOSE, level),
                                  static_cast<uint8_t>(noar), state::applicationId(), ctid);
    for (size_t i = 0; i < count; ++i)
        at = arguments[i].write(at);
    return tenderSize == 0 ? at : dlt::raw::tenderPair(at, tender, tenderSize);
}

// Encodes a content piece and writes it into the queue. A tender that cannot be serialized
// leaves out its pair and nothing else. A piece whose message would not fit the 16-bit LEN
// field cannot be framed correctly and is dropped.
void emitPiece(LogContentQueue& queue, const std::string& ctid, int level, unsigned int timestamp,
               const PieceArgument* arguments, size_t count, const DltTender& tender) {
    size_t tenderSize = dlt::tenderPairSize(tender);
    // Runs at most twice: once with the tender and, if that cannot be serialized, once more with
    // tenderSize 0. The size is added up inside the loop because the second piece is shorter and
    // its argument count differs.
    for (;;) {
        size_t size = dlt::ECU_AND_TIMESTAMP_SIZE + dlt::EXTENDED_HEADER_SIZE + tenderSize;
        for (size_t i = 0; i < count; ++i)
            size += arguments[i].size();
        // The frame prefix is not written here, but it counts towards the length of the finished
        // message, so its room is set aside now. The tender counts too: one that pushes the sum
        // over the limit costs the whole record.
        if (size + dlt::FRAME_PREFIX_SIZE > dlt::MAX_MESSAGE_LENGTH)
            return;

        unsigned char stack[STACK_PIECE_SIZE];
        unsigned char* buffer = stack;
        if (size > STACK_PIECE_SIZE) {
            // Grows to the largest piece this thread has built and keeps that size, so big records
            // do not allocate each time. The next large piece of the thread overwrites the bytes,
            // so nothing may hold on to the pointer after the write.
            thread_local std::vector<unsigned char> t_Large;
            if (t_Large.size() < size)
                t_Large.resize(size);
            buffer = t_Large.data();
        }
        if (encodePiece(buffer, ctid, level, timestamp, arguments, count, tender, tenderSize)) {
            queue.write(reinterpret_cast<const char*>(buffer), size);
            return;
        }
        // Ends the loop when there is no tender left to leave out; a further round would only
        // repeat the same encoding.
        if (tenderSize == 0)
            return;
        tenderSize = 0;
    }
}

// Built once, because emitPiece takes the context id as a std::string and each announcement would
// otherwise construct a new one.
const std::string& announcementId() {
    static const std::string id(dlt::ANNOUNCEMENT_CONTEXT_ID);
    return id;
}

}  // namespace

boost::shared_ptr<IMessageLogger> DltStreamLogger::create(
    boost::shared_ptr<LogContentQueue> queue) {
    return boost::shared_ptr<IMessageLogger>(new DltStreamLogger(std::move(queue)));
}

DltStreamLogger::DltStreamLogger(boost::shared_ptr<LogContentQueue> queue)
    : m_Queue(std::move(queue)) {}

void DltStreamLogger::RegisterContext(boost::shared_ptr<Anchor>, int, int) {}

// True means that a queue was there to write to, not that the announcement went out: a piece
// dropped for its length gives true as well.
bool DltStreamLogger::LogContext(boost::shared_ptr<Anchor> anchor, unsigned short mask,
                                 const std::string& definition, unsigned int timestamp,
                                 const DltTender& tender) {
    if (!m_Queue)
        return false;
    // The mask is an unsigned short and widens without sign extension, so 0xFFFF is sent as 65535
    // and not as -1.
    const PieceArgument arguments[] = {
        PieceArgument::text(anchor->m_Name), PieceArgument::text(anchor->m_Id),
        PieceArgument::signed32(mask), PieceArgument::text(definition)};
    emitPiece(*m_Queue, announcementId(), static_cast<int>(EMessageLogInfo::INFO), timestamp,
              arguments, 4, tender);
    return true;
}

void DltStreamLogger::LogMessage(boost::shared_ptr<Anchor> anchor, const std::string& text,
                                 const std::string& note, EMessageLogInfo level,
                                 unsigned int timestamp, const DltTender& tender) {
    if (!m_Queue)
        return;
    // Both arguments are always set up, but an empty note is left out through the count, so the
    // reader gets one argument instead of an empty second one.
    const PieceArgument arguments[] = {PieceArgument::text(text), PieceArgument::text(note)};
    emitPiece(*m_Queue, anchor->m_Id, static_cast<int>(level), timestamp, arguments,
              note.empty() ? 1 : 2, tender);
}

void DltStreamLogger::LogMessage(boost::shared_ptr<Anchor> anchor, EMessageLogInfo level,
                                 const google::protobuf::MessageLite& message,
                                 const DltTender& tender) {
    if (!m_Queue)
        return;
    logProtobufAsBinary(*this, std::move(anchor), level, message, tender, streamFragmentPayload());
}

void DltStreamLogger::LogMessage(boost::shared_ptr<Anchor> anchor, unsigned int messageId,
                                 const std::string& data, EMessageLogInfo level,
                                 unsigned int timestamp, const DltTender& tender) {
    if (!m_Queue)
        return;
    // The tag comes first, ahead of the message id and the payload. The id travels as its 32 bits
    // in a signed argument, so ids from 0x80000000 up appear negative to a reader that takes the
    // type literally.
    const PieceArgument arguments[] = {
        PieceArgument::signed32(static_cast<uint32_t>(dlt::BINARY_MESSAGE_TAG)),
        PieceArgument::signed32(messageId), PieceArgument::raw(data)};
    emitPiece(*m_Queue, anchor->m_Id, static_cast<int>(level), timestamp, arguments, 3, tender);
}

}  // namespace qel::base::log
