#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <qel/base/log/Limiters.h>

namespace qel::base::log {

// DLT control through the server output: the requests that DLT viewers and Debian's dlt-control
// send on their connection, and the answers, as control messages of the DLT protocol (message
// type control, non-verbose, service id first in the payload).
namespace dltcontrol {

// Service ids as the DLT standard and dlt-control number them.
constexpr uint32_t kSetLogLevel = 0x01;
constexpr uint32_t kGetLogInfo = 0x03;
constexpr uint32_t kGetDefaultLogLevel = 0x04;
constexpr uint32_t kSetDefaultLogLevel = 0x11;
constexpr uint32_t kGetSoftwareVersion = 0x13;
// dlt-control -l LEVEL without -a and -c.
constexpr uint32_t kSetAllLogLevel = 0xF08;

// Response status.
constexpr uint8_t kOk = 0;
constexpr uint8_t kNotSupported = 1;
constexpr uint8_t kError = 2;
// Get log info: no context matched the application and context id asked for.
constexpr uint8_t kNoMatchingContext = 8;

// MSIN of a request (control, type info request) and of an answer (control, response).
constexpr uint8_t kMsinRequest = 0x16;
constexpr uint8_t kMsinResponse = 0x26;

// The largest request read; a message announcing more is skipped unread. The requests above
// take less than 64 bytes.
constexpr size_t kMaxRequestLength = 1024;
// The longest description in a get-log-info answer (context names are at most 1024 bytes).
constexpr size_t kMaxDescriptionLength = 1024;

struct Request {
    uint32_t serviceId = 0;
    // The payload after the service id, and its byte order (the HTYP's MSBF bit).
    std::string payload;
    bool bigEndian = false;
};

// Splits the bytes of one connection into control requests, as they arrive in pieces. It holds
// at most kMaxRequestLength bytes whatever it is fed: a message that announces more is skipped as
// its bytes arrive, bytes that cannot start a request (no extended header, a protocol version
// above 1, a length shorter than the headers) are stepped over one by one until one starts, and
// a serial header ("DLS\x01", dlt-control -S) in front of a message is dropped. Messages with
// an extended header that are not control requests (logs, answers) are passed over whole.
class RequestReader {
public:
    struct Counts {
        unsigned long requests = 0;
        unsigned long passedOver = 0;  // complete messages that were no control requests
        unsigned long oversized = 0;   // messages skipped unread
        unsigned long malformed = 0;   // bytes stepped over, requests without service id
    };

    void feed(const char* data, size_t length, const std::function<void(const Request&)>& handle);
    const Counts& counts() const { return m_Counts; }
    size_t buffered() const { return m_Buffer.size(); }

private:
    // Takes what it can from the start of m_Buffer; returns the bytes used.
    size_t parse(const std::function<void(const Request&)>& handle);

    std::string m_Buffer;
    // Bytes of an oversized message still to skip.
    size_t m_Skip = 0;
    Counts m_Counts;
};

// A content piece: a DLT message from the ECU id on, as a log stream frames it (HTYP, counter
// and LEN are the stream's).
using Piece = std::vector<unsigned char>;

// Answers one request: zero or more pieces (a get-log-info answer too large for one message is
// split into several, each complete). `who` names the requester in the WARN record of an
// accepted change.
std::vector<Piece> answer(const Request& request, const std::string& who);

// The answer pieces, exposed for the tests: a control response with the given payload.
Piece responsePiece(const std::string& payload);

// Whether the setting socket_control (section "main", "off" by default, "on") lets viewers
// steer the levels through the server output; an unusable value leaves it off, with a WARN.
bool enabledByConfiguration();

// One server output's control: a request reader per connection, a request budget per
// connection, and the answers. Called on the adapter's worker thread only.
class Control {
public:
    Control();

    // The bytes of one client; `reply` gets each answer piece for it.
    void receive(int clientId, const char* data, size_t length,
                 const std::function<void(const Piece&)>& reply);
    // The client is gone.
    void forget(int clientId);
    // Message counter of the answers: they are framed apart from the records.
    uint8_t nextAnswerCounter() { return m_AnswerCounter++; }

private:
    // Refills the budget; false when the request must be dropped.
    struct Budget {
        double requests;
        double bytes;
        uint64_t last;
    };
    bool spend(Budget& budget);

    struct Connection {
        RequestReader reader;
        Budget budget;
        RequestReader::Counts reported;
    };
    void reportRefused(int clientId, Connection& connection, unsigned long flooded);

    std::map<int, Connection> m_Connections;
    LimitByTime m_RefusalLimiter;
    uint8_t m_AnswerCounter = 0;
};

}  // namespace dltcontrol

}  // namespace qel::base::log
