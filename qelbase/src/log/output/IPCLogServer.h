#pragma once

#include <atomic>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <qel/base/basics/NoCopy.h>
#include <qel/base/ipc/IPCStreamServer.h>
#include <qel/base/log/ILogStream.h>
#include <qel/base/log/Limiters.h>

namespace qel::base::log {

// The collecting end of the log transfer: every "LogMessage" request of a client carries one
// content piece, which goes to onLogMessage. A request for another id, without a readable byte
// block, or with a piece that no DLT reader could take once framed (see onRequest) is answered
// with REQUEST_FAILED and dropped, with a WARN record that repeats ever more rarely.
// Successful requests get no answer.
//
// Runs on the thread of the stream below, like its IPCStreamServer part.
class IPCLogServerBase : public ipc::IPCStreamServer, public basics::NoCopy {
public:
    virtual ~IPCLogServerBase();
    virtual void onLogMessage(std::vector<char>& bytes) = 0;
    // A piece is framed by the collector's stream as a DLT message whose HTYP announces ECU id,
    // timestamp and extended header, with a 16-bit length: it must hold those 18 bytes, and its
    // length plus HTYP, MCNT and LEN must fit the length field.
    bool onRequest(int clientId, ipc::IPCDecoder& decoder) override;
    void onAttached(int clientId, ipc::IPCDecoder& decoder) override;

    // Requests answered with REQUEST_FAILED.
    unsigned long refusedRequests() const { return m_Refused.load(std::memory_order_relaxed); }

protected:
    IPCLogServerBase();

private:
    void countRefusal();

    // One buffer for every piece: the pieces of all clients arrive on one thread.
    std::vector<char> m_Piece;
    std::atomic<unsigned long> m_Refused;
    LimitExponentially m_RefusalLimiter;
};

// Writes the pieces it collects into a log stream, normally the collecting process's own
// content queue, as if they had been produced there.
class IPCLogServer : public IPCLogServerBase {
public:
    explicit IPCLogServer(boost::shared_ptr<ILogStream> stream);
    ~IPCLogServer() override;

    void onLogMessage(std::vector<char>& bytes) override;

private:
    boost::shared_ptr<ILogStream> m_Stream;
};

}  // namespace qel::base::log
