#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <qel/base/basics/Export.h>
#include <qel/base/ipc/IIPCServer.h>
#include <qel/base/ipc/IPCDecoder.h>
#include <qel/base/log/Context.h>

namespace qel::base::ipc {

class FrameBudget;
class IIPCServerInterface;
class IPCDescription;

// One connected client of an IPCStreamServer: its decoder and the events it attached to.
// Answers attaches from the server's interface description and passes requests to the server;
// a request whose payload had to be dropped (see FrameBudget) is answered with REQUEST_FAILED
// without reaching the server.
class QEL_EXPORT IPCServerClient : public IIPCServer {
public:
    // `serverContextName` is the full name of the server's log context; this client logs
    // under that name followed by ::IPCServerClient. Nothing given is owned.
    IPCServerClient(const IPCDescription& description, int clientId, IIPCServerInterface* server,
                    const std::string& serverContextName);

    void onAttach(IPCDecoder& decoder) override;
    void onRequest(IPCDecoder& decoder) override;
    virtual ~IPCServerClient();

    void receive(const char* data, size_t length);
    // Sends the frame once when the client attached to the event.
    void sendIfAttached(uint32_t eventId, const char* data, size_t length);

private:
    friend class IPCStreamServer;

    // Charges this client's frames to the memory all clients of its server share.
    QEL_HIDDEN void shareBudget(FrameBudget& budget);

    const IPCDescription& m_Description;
    int m_ClientId;
    IIPCServerInterface* m_Server;
    log::ContextStandard m_Log;
    IPCDecoder m_Decoder;
    // In attach order; an event attached twice is kept once.
    std::vector<uint32_t> m_Attached;
};

}  // namespace qel::base::ipc
