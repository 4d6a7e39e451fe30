#pragma once

// DLT control messages as the tests build and read them: requests as Debian's dlt-control sends
// them (HTYP 0x35, ECU id, timestamp, MSIN 0x16, one argument, application and context id of
// the sender, then the payload with the service id first), and the answers of a server output.

#include <stdint.h>

#include <string>
#include <vector>

#include "support/DltMessages.h"

namespace qel::test::control {

constexpr uint32_t kSetLogLevel = 0x01;
constexpr uint32_t kSetTraceStatus = 0x02;
constexpr uint32_t kGetLogInfo = 0x03;
constexpr uint32_t kGetDefaultLogLevel = 0x04;
constexpr uint32_t kSetDefaultLogLevel = 0x11;
constexpr uint32_t kGetSoftwareVersion = 0x13;
constexpr uint32_t kSetAllLogLevel = 0xF08;

constexpr uint8_t kOk = 0;
constexpr uint8_t kNotSupported = 1;
constexpr uint8_t kError = 2;
constexpr uint8_t kNoMatchingContext = 8;

inline void le32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>(v >> (8 * i)));
}
inline void be32(std::string& out, uint32_t v) {
    for (int i = 3; i >= 0; --i)
        out.push_back(static_cast<char>(v >> (8 * i)));
}
inline void id4(std::string& out, const std::string& id) {
    for (size_t i = 0; i < 4; ++i)
        out.push_back(i < id.size() ? id[i] : '\0');
}

// A whole control request: `payload` follows the service id.
inline std::string request(uint32_t serviceId, const std::string& payload = "",
                           bool bigEndian = false, uint8_t msin = 0x16) {
    std::string body;
    id4(body, "ECU1");
    be32(body, 1234);
    body.push_back(static_cast<char>(msin));
    body.push_back(1);
    id4(body, "APP");
    id4(body, "CON");
    if (bigEndian)
        be32(body, serviceId);
    else
        le32(body, serviceId);
    body += payload;
    std::string out;
    out.push_back(static_cast<char>(bigEndian ? 0x37 : 0x35));
    out.push_back(0);
    const size_t length = body.size() + 4;
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length));
    return out + body;
}

inline std::string getLogInfo(int options = 7, const std::string& apid = "",
                              const std::string& ctid = "") {
    std::string p(1, static_cast<char>(options));
    id4(p, apid);
    id4(p, ctid);
    p += "remo";
    return request(kGetLogInfo, p);
}

inline std::string setLogLevel(const std::string& apid, const std::string& ctid, int level) {
    std::string p;
    id4(p, apid);
    id4(p, ctid);
    p.push_back(static_cast<char>(level));
    p += "remo";
    return request(kSetLogLevel, p);
}

inline std::string setAllLogLevel(int level) {
    return request(kSetAllLogLevel, std::string(1, static_cast<char>(level)) + "remo");
}

inline std::string setDefaultLogLevel(int level) {
    return request(kSetDefaultLogLevel, std::string(1, static_cast<char>(level)) + "remo");
}

// An answer as the tests see it.
struct Answer {
    bool valid = false;  // a control response of the server (MSIN 0x26, DA1/DC1)
    uint32_t serviceId = 0;
    uint8_t status = 0;
    std::string rest;  // the payload after the status
};

inline Answer answerOf(const dlt::Message& m) {
    Answer a;
    const auto* p = reinterpret_cast<const unsigned char*>(m.payload.data());
    if (m.msin != 0x26 || m.apid != "DA1" || m.ctid != "DC1" || m.payload.size() < 5)
        return a;
    a.valid = true;
    a.serviceId = dlt::readLe32(p);
    a.status = p[4];
    a.rest = m.payload.substr(5);
    return a;
}

inline bool isAnswer(const dlt::Message& m) {
    return answerOf(m).valid;
}

// A get-log-info answer with status 3 to 7, read as the DLT standard lays it out.
struct LoggedContext {
    std::string id;
    int level = -100;        // absent without it in the options
    int traceStatus = -100;  // absent without it
    std::string description;
};
struct LogInfo {
    bool complete = false;  // every field read, ending in "remo"
    std::string application;
    std::vector<LoggedContext> contexts;
    std::string applicationDescription;
};

inline LogInfo logInfoOf(const Answer& a) {
    LogInfo info;
    const std::string& r = a.rest;
    const int options = a.status;
    size_t at = 0;
    auto u16 = [&](uint16_t& v) {
        if (at + 2 > r.size())
            return false;
        v = static_cast<uint16_t>(static_cast<unsigned char>(r[at]) |
                                  static_cast<unsigned char>(r[at + 1]) << 8);
        at += 2;
        return true;
    };
    auto id = [&](std::string& v) {
        if (at + 4 > r.size())
            return false;
        v = r.substr(at, 4);
        v = v.substr(0, v.find('\0'));
        at += 4;
        return true;
    };
    auto text = [&](std::string& v) {
        uint16_t n = 0;
        if (!u16(n) || at + n > r.size())
            return false;
        v = r.substr(at, n);
        at += n;
        return true;
    };
    uint16_t apps = 0;
    if (options < 3 || options > 7 || !u16(apps) || apps != 1 || !id(info.application))
        return info;
    uint16_t count = 0;
    if (!u16(count))
        return info;
    for (uint16_t i = 0; i < count; ++i) {
        LoggedContext c;
        if (!id(c.id))
            return info;
        if (options == 4 || options >= 6) {
            if (at >= r.size())
                return info;
            c.level = static_cast<int8_t>(r[at++]);
        }
        if (options >= 5) {
            if (at >= r.size())
                return info;
            c.traceStatus = static_cast<int8_t>(r[at++]);
        }
        if (options == 7 && !text(c.description))
            return info;
        info.contexts.push_back(c);
    }
    if (options == 7 && !text(info.applicationDescription))
        return info;
    info.complete = r.substr(at) == "remo";
    return info;
}

}  // namespace qel::test::control
