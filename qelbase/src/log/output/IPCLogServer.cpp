#include "log/output/IPCLogServer.h"

#include <utility>

#include <qel/base/ipc/IPCDecoder.h>

#include "log/dlt/Encoding.h"
#include "log/output/LogMessageInterface.h"

namespace qel::base::log {

namespace {

// ECU id, timestamp and extended header, as HTYP 0x15 announces them.
constexpr size_t kAnnouncedHeaderSize = dlt::kEcuAndTimestampSize + dlt::kExtendedHeaderSize;
constexpr size_t kMaxPieceSize = dlt::kMaxMessageLength - dlt::kFramePrefixSize;
// The piece buffer keeps at most this much between requests: a larger byte block is refused
// anyway, but has been read by then.
constexpr size_t kRetainedPieceCapacity = dlt::kMaxMessageLength;

}  // namespace

IPCLogServerBase::IPCLogServerBase()
    : IPCStreamServer(serverLogInterface(), typeid(IPCLogServerBase*)), m_Refused(0) {}

IPCLogServerBase::~IPCLogServerBase() = default;

bool IPCLogServerBase::onRequest(int clientId, ipc::IPCDecoder& decoder) {
    if (!decoder.matches(serverLogMessageRequest())) {
        countRefusal();
        m_Log.warn(&m_RefusalLimiter,
                   "Client %x: request %u refused, not a LogMessage (%lu so far)", clientId,
                   decoder.packet().id(), refusedRequests());
        return false;
    }
    m_Piece.clear();
    if (!decoder.readBytes(m_Piece)) {
        countRefusal();
        m_Log.warn(&m_RefusalLimiter,
                   "Client %x: LogMessage refused, it carries no piece (%lu so far)", clientId,
                   refusedRequests());
        return false;
    }
    const size_t size = m_Piece.size();
    const bool fits = size >= kAnnouncedHeaderSize && size <= kMaxPieceSize;
    if (fits)
        onLogMessage(m_Piece);
    if (m_Piece.capacity() > kRetainedPieceCapacity)
        std::vector<char>().swap(m_Piece);
    if (fits)
        return true;
    countRefusal();
    m_Log.warn(&m_RefusalLimiter,
               "Client %x: LogMessage refused, a piece of %zu bytes is not %zu to %zu bytes long "
               "(%lu so far)",
               clientId, size, kAnnouncedHeaderSize, kMaxPieceSize, refusedRequests());
    return false;
}

void IPCLogServerBase::onAttached(int, ipc::IPCDecoder&) {}

void IPCLogServerBase::countRefusal() {
    m_Refused.fetch_add(1, std::memory_order_relaxed);
}

IPCLogServer::IPCLogServer(boost::shared_ptr<ILogStream> stream) : m_Stream(std::move(stream)) {}

IPCLogServer::~IPCLogServer() = default;

void IPCLogServer::onLogMessage(std::vector<char>& bytes) {
    if (m_Stream)
        m_Stream->write(bytes.data(), bytes.size());
}

}  // namespace qel::base::log
