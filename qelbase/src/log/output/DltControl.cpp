#include "log/output/DltControl.h"

#include <string.h>

#include <algorithm>

#include <qel/base/config/Configuration.h>
#include <qel/base/config/Section.h>
#include <qel/base/log/Context.h>
#include <qel/base/log/ProcessState.h>
#include <qel/base/version/BuildInfo.h>
#include <qel/base/version/Tag.h>
#include <qel/base/version/Version.h>
#include "log/ClassContext.h"
#include "log/ControlLevels.h"
#include "log/dlt/Encoding.h"
#include "os/Clock.h"
#include "strings/StringUtil.h"
#include "strings/Utf8Cut.h"

namespace qel::base::log::dltcontrol {

namespace {

// Application and context id of every answer, as dlt-daemon gives its own: viewers and
// dlt-control know them as the answers of the ECU's DLT server.
constexpr const char* kAnswerApplication = "DA1";
constexpr const char* kAnswerContext = "DC1";
// The communication interface closing a get-log-info answer.
constexpr const char kInterface[4] = {'r', 'e', 'm', 'o'};

// Room for the payload of one answer: LEN counts frame prefix, ECU id, timestamp and extended
// header too.
constexpr size_t kMaxAnswerPayload = dlt::kMaxMessageLength - dlt::kFramePrefixSize -
                                     dlt::kEcuAndTimestampSize - dlt::kExtendedHeaderSize;

// What one connection may ask: a burst of this many requests, refilled at this rate; and this
// many bytes of answers, refilled at this rate. A viewer asks a few times when it connects and
// once per click; a connection that asks more gets its requests dropped, so that it can neither
// keep the worker busy nor pile up answers.
constexpr double kRequestBurst = 32;
constexpr double kRequestsPerSecond = 16;
constexpr double kAnswerBytesBurst = 1024 * 1024;
constexpr double kAnswerBytesPerSecond = 256 * 1024;

// The WARN of a change lists this much of the contexts it reached.
constexpr size_t kListedContexts = 600;

// Levels at most one WARN a second each, with the count of those held back.
constexpr unsigned int kWarnIntervalMs = 1000;

const char* levelName(int level) {
    static const char* const names[] = {"off",  "fatal", "error",  "warn",
                                        "info", "debug", "verbose"};
    if (level == ControlLevels::kDefault)
        return "default";
    return level >= 0 && level <= 6 ? names[level] : "?";
}

// The text of a 4-byte id field: up to its first zero byte.
std::string idField(const std::string& payload, size_t at) {
    const char* p = payload.data() + at;
    return std::string(p, strnlen(p, 4));
}

std::string ourApplicationId() {
    const std::string id = state::applicationId();
    return id.substr(0, std::min<size_t>(4, strnlen(id.c_str(), 4)));
}

// An application id of a request: empty for every application, "ab*" for those that begin
// with "ab".
bool namesUs(const std::string& apid) {
    if (apid.empty())
        return true;
    const std::string ours = ourApplicationId();
    if (apid.back() == '*')
        return ours.compare(0, apid.size() - 1, apid, 0, apid.size() - 1) == 0;
    return apid == ours;
}

void put32(std::string& out, uint32_t value) {
    unsigned char bytes[4];
    dlt::raw::littleEndian32(bytes, value);
    out.append(reinterpret_cast<const char*>(bytes), 4);
}
void put16(std::string& out, uint16_t value) {
    unsigned char bytes[2];
    dlt::raw::littleEndian16(bytes, value);
    out.append(reinterpret_cast<const char*>(bytes), 2);
}
void putId(std::string& out, const std::string& id) {
    unsigned char bytes[4];
    dlt::raw::id(bytes, id);
    out.append(reinterpret_cast<const char*>(bytes), 4);
}
void putText(std::string& out, const std::string& text) {
    const size_t length = strings::utf8CutLength(text.data(), text.size(), kMaxDescriptionLength);
    put16(out, static_cast<uint16_t>(length));
    out.append(text, 0, length);
}

std::string status(uint32_t serviceId, uint8_t value) {
    std::string out;
    put32(out, serviceId);
    out.push_back(static_cast<char>(value));
    return out;
}

Context& log() {
    return classContext<Control>();
}

Limiter& changeLimiter() {
    static LimitByTime* const limiter = new LimitByTime(kWarnIntervalMs);
    return *limiter;
}

// "AB12 'ns::Foo', AB13 'ns::Bar'", cut with the count of those left out.
std::string listOf(const std::vector<ControlLevels::Context>& contexts) {
    std::string out;
    size_t listed = 0;
    for (const auto& c : contexts) {
        std::string one = c.id + " '" + c.name + "'";
        if (!out.empty() && out.size() + one.size() > kListedContexts)
            break;
        if (!out.empty())
            out += ", ";
        out += one;
        ++listed;
    }
    if (listed < contexts.size())
        out += " and " + std::to_string(contexts.size() - listed) + " more";
    return out;
}

// --- the services ------------------------------------------------------------------------------

std::vector<Piece> getLogInfo(const Request& request) {
    const std::string& p = request.payload;
    if (p.size() < 9)
        return {responsePiece(status(kGetLogInfo, kError))};
    const int options = static_cast<unsigned char>(p[0]);
    if (options < 3 || options > 7)
        return {responsePiece(status(kGetLogInfo, kError))};
    const std::string apid = idField(p, 1);
    const std::string ctid = idField(p, 5);
    std::vector<ControlLevels::Context> contexts;
    if (apid.empty() || apid == ourApplicationId()) {
        for (auto& c : ControlLevels::contexts()) {
            if (ctid.empty() || c.id == ctid)
                contexts.push_back(std::move(c));
        }
    }
    if (contexts.empty()) {
        // As dlt-daemon answers it.
        std::string out = status(kGetLogInfo, kNoMatchingContext);
        out.append(kInterface, sizeof kInterface);
        out.append(2, '\0');
        return {responsePiece(out)};
    }
    const bool withLevel = options == 4 || options >= 6;
    const bool withTraceStatus = options >= 5;
    const bool withDescriptions = options == 7;
    const std::string appDescription = ControlLevels::applicationDescription();
    const size_t closing =
        (withDescriptions ? 2 + std::min(appDescription.size(), kMaxDescriptionLength) : 0) +
        sizeof kInterface;
    // One answer per message; a list too long for one goes on in the next, each a whole answer.
    std::vector<Piece> out;
    std::string entries;
    uint16_t count = 0;
    auto flush = [&] {
        std::string payload = status(kGetLogInfo, static_cast<uint8_t>(options));
        put16(payload, 1);
        putId(payload, ourApplicationId());
        put16(payload, count);
        payload += entries;
        if (withDescriptions)
            putText(payload, appDescription);
        payload.append(kInterface, sizeof kInterface);
        out.push_back(responsePiece(payload));
        entries.clear();
        count = 0;
    };
    const size_t opening = 4 + 1 + 2 + 4 + 2;
    for (const auto& c : contexts) {
        std::string entry;
        putId(entry, c.id);
        if (withLevel)
            entry.push_back(static_cast<char>(c.level));
        if (withTraceStatus)
            entry.push_back(0);  // no trace messages: trace status off
        if (withDescriptions)
            putText(entry, c.name);
        if (count == 0xFFFF ||
            opening + entries.size() + entry.size() + closing > kMaxAnswerPayload)
            flush();
        entries += entry;
        ++count;
    }
    flush();
    return out;
}

std::vector<Piece> setLogLevel(const Request& request, const std::string& who) {
    const std::string& p = request.payload;
    const uint32_t sid = request.serviceId;
    std::string apid, ctid;
    int level = 0;
    if (sid == kSetAllLogLevel) {
        if (p.empty())
            return {responsePiece(status(sid, kError))};
        level = static_cast<int8_t>(p[0]);
    } else {
        if (p.size() < 9)
            return {responsePiece(status(sid, kError))};
        apid = idField(p, 0);
        ctid = idField(p, 4);
        level = static_cast<int8_t>(p[8]);
    }
    if (!namesUs(apid))
        return {responsePiece(status(sid, kError))};
    const std::vector<ControlLevels::Context> changed = ControlLevels::setLevel(ctid, level);
    if (changed.empty())
        return {responsePiece(status(sid, kError))};
    log().warn(&changeLimiter(), "Control by %s: level %d (%s) for %zu context(s) of %s: %s",
               who.c_str(), level, levelName(level), changed.size(), ourApplicationId().c_str(),
               listOf(changed).c_str());
    return {responsePiece(status(sid, kOk))};
}

std::vector<Piece> setDefaultLogLevel(const Request& request, const std::string& who) {
    unsigned int following = 0;
    const int level = request.payload.empty() ? -2 : static_cast<int8_t>(request.payload[0]);
    if (!ControlLevels::setDefaultLevel(level, following))
        return {responsePiece(status(kSetDefaultLogLevel, kError))};
    log().warn(&changeLimiter(),
               "Control by %s: default level %d (%s), followed by %u context(s) of %s without a "
               "level of their own",
               who.c_str(), level, levelName(level), following, ourApplicationId().c_str());
    return {responsePiece(status(kSetDefaultLogLevel, kOk))};
}

std::vector<Piece> getDefaultLogLevel() {
    std::string payload = status(kGetDefaultLogLevel, kOk);
    payload.push_back(static_cast<char>(ControlLevels::defaultLevel()));
    return {responsePiece(payload)};
}

std::string versionText() {
    for (unsigned int i = 0; i < version::Tag::getCount(); ++i) {
        const version::Version record = version::Tag::get(i);
        if (record.m_Name == "qel_logging")
            return version::Tag::describe(record);
    }
    return version::Tag::describe(version::Version(version::Version::LIBRARY, "qel_logging",
                                                   QEL_BUILD_REVISION, QEL_BUILD_RELEASE_TAG));
}

std::vector<Piece> getSoftwareVersion() {
    const std::string text = versionText();
    std::string payload = status(kGetSoftwareVersion, kOk);
    put32(payload, static_cast<uint32_t>(text.size()));
    payload += text;
    return {responsePiece(payload)};
}

uint32_t read32(const unsigned char* p, bool bigEndian) {
    return bigEndian
               ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
               : uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

// --- reading requests --------------------------------------------------------------------------

void RequestReader::feed(const char* data, size_t length,
                         const std::function<void(const Request&)>& handle) {
    // Taken in slices, so that the buffer never holds more than one request's worth beyond
    // what parse() leaves (less than kMaxRequestLength).
    while (length > 0) {
        const size_t take = std::min(length, 2 * kMaxRequestLength - m_Buffer.size());
        m_Buffer.append(data, take);
        data += take;
        length -= take;
        m_Buffer.erase(0, parse(handle));
    }
}

size_t RequestReader::parse(const std::function<void(const Request&)>& handle) {
    const auto* b = reinterpret_cast<const unsigned char*>(m_Buffer.data());
    const size_t size = m_Buffer.size();
    size_t at = 0;
    while (at < size) {
        if (m_Skip > 0) {
            const size_t skipped = std::min(m_Skip, size - at);
            m_Skip -= skipped;
            at += skipped;
            continue;
        }
        const size_t left = size - at;
        const unsigned char* m = b + at;
        if (left >= 4 && memcmp(m, "DLS\x01", 4) == 0) {
            at += 4;
            continue;
        }
        if (left < 4)
            break;
        const uint8_t htyp = m[0];
        const size_t announced = size_t{m[2]} << 8 | m[3];
        const size_t headers = dlt::kFramePrefixSize + (htyp & dlt::kHtypWithEcuId ? 4 : 0) +
                               (htyp & dlt::kHtypWithSessionId ? 4 : 0) +
                               (htyp & dlt::kHtypWithTimestamp ? 4 : 0) +
                               (htyp & dlt::kHtypExtendedHeader ? dlt::kExtendedHeaderSize : 0);
        // A request has an extended header and a protocol version of 0 or 1 (dlt-control sends
        // 1, this library 0); anything else starts no request: look at the next byte.
        if ((htyp & dlt::kHtypExtendedHeader) == 0 || (htyp >> 5) > 1 || announced < headers) {
            ++m_Counts.malformed;
            ++at;
            continue;
        }
        if (announced > kMaxRequestLength) {
            ++m_Counts.oversized;
            m_Skip = announced;
            continue;
        }
        if (left < announced)
            break;
        at += announced;
        // Message type control, type info request; the verbose bit does not matter.
        if ((m[headers - dlt::kExtendedHeaderSize] & 0xFE) != kMsinRequest) {
            ++m_Counts.passedOver;
            continue;
        }
        if (announced - headers < 4) {
            ++m_Counts.malformed;
            continue;
        }
        Request request;
        request.bigEndian = (htyp & 0x02) != 0;
        request.serviceId = read32(m + headers, request.bigEndian);
        request.payload.assign(reinterpret_cast<const char*>(m + headers + 4),
                               announced - headers - 4);
        ++m_Counts.requests;
        handle(request);
    }
    return at;
}

// --- answers -----------------------------------------------------------------------------------

Piece responsePiece(const std::string& payload) {
    Piece piece(dlt::kEcuAndTimestampSize + dlt::kExtendedHeaderSize + payload.size());
    unsigned char* at = dlt::raw::id(piece.data(), state::ecuId());
    at = dlt::raw::bigEndian32(at, static_cast<uint32_t>(Context::timestamp()));
    at = dlt::raw::extendedHeader(at, kMsinResponse, 1, kAnswerApplication, kAnswerContext);
    dlt::raw::bytes(at, payload.data(), payload.size());
    return piece;
}

std::vector<Piece> answer(const Request& request, const std::string& who) {
    switch (request.serviceId) {
        case kGetLogInfo:
            return getLogInfo(request);
        case kSetLogLevel:
        case kSetAllLogLevel:
            return setLogLevel(request, who);
        case kSetDefaultLogLevel:
            return setDefaultLogLevel(request, who);
        case kGetDefaultLogLevel:
            return getDefaultLogLevel();
        case kGetSoftwareVersion:
            return getSoftwareVersion();
        default:
            return {responsePiece(status(request.serviceId, kNotSupported))};
    }
}

bool enabledByConfiguration() {
    std::string value = strings::StringUtil::toLower(
        config::Configuration::findSection("main").getString("socket_control", "off"));
    strings::StringUtil::trim(value, " \t");
    if (value == "on")
        return true;
    if (value != "off")
        log().warn("socket_control=%s is neither on nor off: control stays off", value.c_str());
    return false;
}

// --- one server's connections ----------------------------------------------------------------

Control::Control() : m_RefusalLimiter(kWarnIntervalMs) {
    ControlLevels::keepOwnLevels(log().getAnchor()->m_Name);
}

bool Control::spend(Budget& budget) {
    const uint64_t now = os::clock::monotonicMilliseconds();
    const double seconds = static_cast<double>(now - budget.last) / 1000.0;
    budget.last = now;
    budget.requests = std::min(kRequestBurst, budget.requests + seconds * kRequestsPerSecond);
    budget.bytes = std::min(kAnswerBytesBurst, budget.bytes + seconds * kAnswerBytesPerSecond);
    // The byte budget may go into debt by one answer, so that the largest answer still goes.
    if (budget.requests < 1 || budget.bytes <= 0)
        return false;
    budget.requests -= 1;
    return true;
}

void Control::receive(int clientId, const char* data, size_t length,
                      const std::function<void(const Piece&)>& reply) {
    auto found = m_Connections.find(clientId);
    if (found == m_Connections.end()) {
        Connection fresh{
            RequestReader(),
            Budget{kRequestBurst, kAnswerBytesBurst, os::clock::monotonicMilliseconds()},
            RequestReader::Counts()};
        found = m_Connections.emplace(clientId, std::move(fresh)).first;
    }
    Connection& connection = found->second;
    const std::string who = "viewer " + std::to_string(clientId);
    unsigned long flooded = 0;
    connection.reader.feed(data, length, [&](const Request& request) {
        // What an answer costs is known once it is made; a get-log-info answer is the only large
        // one, and the debt it leaves holds the next ones back.
        if (!spend(connection.budget)) {
            ++flooded;
            return;
        }
        size_t bytes = 0;
        for (const Piece& piece : answer(request, who)) {
            bytes += piece.size();
            reply(piece);
        }
        connection.budget.bytes -= static_cast<double>(bytes);
    });
    reportRefused(clientId, connection, flooded);
}

void Control::reportRefused(int clientId, Connection& connection, unsigned long flooded) {
    const RequestReader::Counts& now = connection.reader.counts();
    const unsigned long oversized = now.oversized - connection.reported.oversized;
    const unsigned long malformed = now.malformed - connection.reported.malformed;
    if (flooded == 0 && oversized == 0 && malformed == 0)
        return;
    connection.reported = now;
    log().warn(&m_RefusalLimiter,
               "Control requests of viewer %d dropped: %lu beyond %g a second, %lu longer than "
               "%zu bytes, %lu bytes that start no request",
               clientId, flooded, kRequestsPerSecond, oversized, kMaxRequestLength, malformed);
}

void Control::forget(int clientId) {
    m_Connections.erase(clientId);
}

}  // namespace qel::base::log::dltcontrol
