#include "dltdecode/Decoder.h"

#include <stdio.h>

#include <algorithm>

#include "dltdecode/BuiltinTypes.h"
#include "dltdecode/Inflate.h"
#include "dltdecode/Protobuf.h"

namespace qel::tools::dltdecode {

namespace {

// First argument of a binary record: the multi-character constant 'PROT'.
constexpr uint32_t kBinaryMessageTag = 0x50524F54;
constexpr size_t kBodyOfBinary = 3;        // tag, message id, data
constexpr size_t kBodyOfAnnouncement = 4;  // name, id, mask, definition
constexpr uint32_t kCompressionZlib = 1;
constexpr unsigned kLastMessageType = 3;  // control
const Id4 kAnnouncementContext = Id4::of("CTXT");

void fillHeader(const RawMessage& message, const Header& h, RecordHeader& r) {
    r.offset = message.offset;
    r.ecu = h.hasEcu() ? h.ecu : message.storageEcu;
    r.app = h.apid;
    r.contextId = h.ctid;
    r.hasExtended = h.hasExtended();
    r.verbose = h.verbose();
    r.bigEndian = h.bigEndian();
    r.type = h.type();
    r.info = static_cast<uint8_t>(h.info());
    r.argumentCount = h.noar;
    r.counter = h.counter;
    r.hasTimestamp = h.hasTimestamp();
    r.timestamp = h.timestamp;
    r.hasStorageTime = message.hasStorageHeader;
    r.storageSeconds = message.storageSeconds;
    r.storageMicroseconds = message.storageMicroseconds;
}

bool isString(const Argument& a) {
    return a.kind == ArgumentKind::String;
}

// Wider integers are refused because Argument::bits holds just the low 64 bits of a 16-byte value.
bool isInteger(const Argument& a) {
    return (a.kind == ArgumentKind::Signed || a.kind == ArgumentKind::Unsigned) && a.size <= 8;
}

std::string sizeText(size_t bytes) {
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// Takes 11 bytes of the buffer: the prefix, eight zero-padded digits and the terminating zero.
std::string hexId(uint32_t id) {
    char text[16];
    snprintf(text, sizeof text, "0x%08x", id);
    return text;
}

// Rounds down: 1572864 bytes (1.5 MiB) give "1 MiB".
std::string megabytes(size_t bytes) {
    return std::to_string(bytes >> 20) + " MiB";
}

}  // namespace

// Fields are stored as they are met, so a false result can leave `t` half filled; decode() then
// replaces it with an empty tender. Unknown field numbers are ignored, and a repeated field keeps
// its last value.
bool parseTender(std::string_view bytes, Tender& t) {
    return forEachField(bytes, [&t](const WireField& f) {
        const auto value = static_cast<uint32_t>(f.value);
        if (f.number == 5 && f.wireType == 5) {
            t.hasFragmentId = true;
            t.fragmentId = value;
            return;
        }
        // The remaining fields are varints. A known number with another wire type is skipped,
        // which leaves its has-flag unset instead of storing a wrong value.
        if (f.wireType != 0)
            return;
        switch (f.number) {
            case 1:
                t.hasProcessId = true;
                t.processId = value;
                break;
            case 2:
                t.hasThreadId = true;
                t.threadId = value;
                break;
            case 3:
                t.hasFragmentCount = true;
                t.fragmentCount = value;
                break;
            case 4:
                t.hasFragmentIndex = true;
                t.fragmentIndex = value;
                break;
            case 6:
                t.hasCompression = true;
                t.compression = value;
                break;
            default:
                break;
        }
    });
}

// One fragmented message being collected. Data is appended in order of arrival, and `pieces`
// remembers which index lies where, so fragments may come in any order.
struct Decoder::FragmentSet {
    struct Piece {
        uint32_t index;
        size_t offset;
        size_t size;
    };
    Id4 ecu, app;
    uint32_t processId = 0, threadId = 0, messageId = 0, fragmentId = 0;
    RecordHeader header;  // of the first fragment that arrived
    Tender tender;
    uint32_t count = 0;
    uint32_t received = 0;
    // One flag per index, so that a repeated fragment does not count towards `received`.
    std::vector<bool> have;
    std::vector<Piece> pieces;
    std::string data;
    // This set's share of m_OpenBytes; the two must change together.
    size_t bytes = 0;
    bool dropped = false;  // too large: reported, data released, the rest is swallowed
    bool hasTimestamp = false;
    uint32_t lastTimestamp = 0;
    // Value of m_Sequence at the last fragment seen; the smallest one marks the set to evict
    // first.
    uint64_t sequence = 0;

    // The fragment count is not part of the key: a fragment that matches but announces another
    // count makes decodeFragment() give up the old set.
    bool matches(const Record& r) const {
        return ecu == r.header.ecu && app == r.header.app && processId == r.tender.processId &&
               threadId == r.tender.threadId && messageId == r.messageId &&
               fragmentId == r.tender.fragmentId;
    }
};

Decoder::Decoder(std::shared_ptr<const TypeRegistry> types, DecoderLimits limits)
    : m_Types(std::move(types)), m_Limits(limits) {
    m_Arguments.reserve(16);
}

// Defined here because destroying the sets through their unique_ptr needs the complete
// FragmentSet.
Decoder::~Decoder() = default;

// The pointer leads into the map. Adding other names does not move the string, but learn() may
// rewrite it when the same context is announced again.
const std::string* Decoder::contextName(Id4 ecu, Id4 app, Id4 contextId) const {
    const auto it = m_Contexts.find(Key3{ecu.key(), app.key(), contextId.key()});
    return it == m_Contexts.end() ? nullptr : &it->second;
}

const std::string* Decoder::threadName(Id4 ecu, uint32_t processId, uint32_t threadId) const {
    const auto it = m_Threads.find(Key3{ecu.key(), processId, threadId});
    return it == m_Threads.end() ? nullptr : &it->second;
}

// Application and context ids come from the extended header, and thread ids from a valid tender,
// so without those no lookup is made. Runs right before a record is emitted, after any learn(), so
// that a record can already show a name it brought itself.
void Decoder::attachNames(Record& record) const {
    if (record.header.hasExtended && !m_Contexts.empty())
        record.contextName =
            contextName(record.header.ecu, record.header.app, record.header.contextId);
    if (record.tender.valid && record.tender.hasThreadId && !m_Threads.empty())
        record.threadName =
            threadName(record.header.ecu, record.tender.processId, record.tender.threadId);
}

// A known key is updated even when the map is full; maxNames stops only new keys. Together with
// the cut to maxNameLength this bounds the memory that input can claim.
void Decoder::learn(std::unordered_map<Key3, std::string, Key3Hash>& names, const Key3& key,
                    std::string_view name) {
    name = name.substr(0, m_Limits.maxNameLength);
    const auto it = names.find(key);
    if (it != names.end())
        it->second.assign(name.data(), name.size());
    else if (names.size() < m_Limits.maxNames)
        names.emplace(key, std::string(name));
}

void Decoder::decode(const RawMessage& message, RecordSink& sink) {
    Record record;
    Header h;
    if (!parseHeader(message.data, message.size, h)) {
        record.header.offset = message.offset;
        record.header.ecu = message.storageEcu;
        record.rest = std::string_view(reinterpret_cast<const char*>(message.data), message.size);
        record.error = RecordError::MalformedArguments;
        record.errorText = "header does not fit the message";
        record.filteredOut = !wanted(record);
        sink.onRecord(record);
        return;
    }
    fillHeader(message, h, record.header);
    m_InputBytes += message.size;
    if (!m_Sets.empty() && h.hasTimestamp())
        expire(record.header, sink);

    const uint8_t* payload = message.data + h.payloadOffset;
    const size_t payloadSize = h.length - h.payloadOffset;
    const bool unknownKind =
        h.hasExtended() && (h.verbose() ? !knownMessageInfo(h.msin)
                                        : static_cast<unsigned>(h.type()) > kLastMessageType);
    if (!h.verbose() || unknownKind) {
        record.rest = std::string_view(reinterpret_cast<const char*>(payload), payloadSize);
        if (unknownKind) {
            record.error = RecordError::UnknownKind;
            record.errorText = "message of an unknown kind: type " +
                               std::to_string((h.msin >> 1) & 0x07) + ", info " +
                               std::to_string(h.info());
        }
        emit(record, sink);
        return;
    }
    m_Arguments.clear();
    size_t consumed = 0;
    const ArgumentsResult parsed =
        parseArguments(payload, payloadSize, h.noar, h.bigEndian(), &m_Arguments, &consumed);
    record.arguments = &m_Arguments;
    record.argumentCount = m_Arguments.size();
    if (parsed != ArgumentsResult::Complete) {
        record.rest = std::string_view(reinterpret_cast<const char*>(payload) + consumed,
                                       payloadSize - consumed);
        if (parsed == ArgumentsResult::Malformed) {
            record.error = RecordError::MalformedArguments;
            record.errorText = "arguments do not fit the payload";
        }
        emit(record, sink);
        return;
    }

    const std::vector<Argument>& a = m_Arguments;
    const size_t n = a.size();
    if (n >= 2 && a[n - 2].isUnsigned32() && a[n - 2].asUint32() == kTenderTypeId &&
        a[n - 1].kind == ArgumentKind::Raw) {
        record.tender.present = true;
        record.tender.valid = parseTender(a[n - 1].data, record.tender);
        if (!record.tender.valid) {
            record.tender = Tender();
            record.tender.present = true;
            record.error = RecordError::BadTender;
            record.errorText = "invalid tender";
        }
        record.argumentCount = n - 2;
    }
    const size_t body = record.argumentCount;
    if (record.tender.present) {
        if (h.ctid == kAnnouncementContext && body == kBodyOfAnnouncement && isString(a[0]) &&
            isString(a[1]) && isInteger(a[2]) && isString(a[3])) {
            record.kind = RecordKind::Announcement;
            record.announcedName = a[0].text();
            record.announcedId = a[1].text();
            record.mask = static_cast<uint32_t>(a[2].bits);
            record.definition = a[3].text();
            if (!record.announcedName.empty())
                learn(m_Contexts,
                      Key3{record.header.ecu.key(), record.header.app.key(),
                           Id4::of(record.announcedId).key()},
                      record.announcedName);
        } else if (body == kBodyOfBinary && a[0].isInteger32() &&
                   a[0].asUint32() == kBinaryMessageTag && a[1].isInteger32() &&
                   a[2].kind == ArgumentKind::Raw) {
            record.kind = RecordKind::Protobuf;
            record.messageId = a[1].asUint32();
            record.type = m_Types->find(record.messageId);
            decodeBinary(record, a[2].data, sink);
            return;
        } else if ((body == 1 || body == 2) && isString(a[0]) && isString(a[body - 1])) {
            record.kind = RecordKind::Text;
            record.text = a[0].text();
            if (body == 2)
                record.note = a[1].text();
        }
    }
    emit(record, sink);
}

void Decoder::emit(Record& record, RecordSink& sink) {
    attachNames(record);
    record.filteredOut = !wanted(record);
    sink.onRecord(record);
}

// A count of 1 is an ordinary message. A bad tender never leads to fragment handling, since its
// count cannot be relied on.
void Decoder::decodeBinary(Record& record, std::string_view data, RecordSink& sink) {
    const Tender& t = record.tender;
    if (t.valid && t.hasFragmentCount && t.fragmentCount > 1) {
        decodeFragment(record, data, sink);
        return;
    }
    emitProtobuf(record, data, sink);
}

void Decoder::emitProtobuf(Record& record, std::string_view data, RecordSink& sink) {
    const Tender& t = record.tender;
    record.kind = RecordKind::Protobuf;
    record.compressed = t.hasCompression && t.compression == kCompressionZlib;
    attachNames(record);
    // Thread names are learnt whatever the filter says.
    record.filteredOut = !wanted(record) && record.messageId != kThreadNameTypeId;
    if (record.filteredOut) {
        sink.onRecord(record);
        return;
    }
    // A record with a bad tender is still shown, as sent (nothing says it was compressed).
    const bool usable = record.error == RecordError::None || record.error == RecordError::BadTender;
    if (usable) {
        if (t.hasCompression && t.compression > kCompressionZlib) {
            record.error = RecordError::CorruptCompressed;
            record.errorText = "unknown compression " + std::to_string(t.compression);
        } else if (record.compressed) {
            inflatePayload(record, data);
        } else {
            record.payload = data;
        }
    }
    if (record.error == RecordError::None || record.error == RecordError::BadTender) {
        if (!record.type) {
            record.error = RecordError::UnknownType;
            record.errorText = "unknown message type " + hexId(record.messageId) + ", " +
                               sizeText(record.payload.size());
        } else if (record.messageId == kThreadNameTypeId) {
            uint32_t pid = t.processId;
            uint32_t tid = 0;
            bool hasTid = false;
            std::string_view name;
            const bool valid = forEachField(record.payload, [&](const WireField& f) {
                if (f.number == 1 && f.wireType == 0)
                    pid = static_cast<uint32_t>(f.value);
                else if (f.number == 2 && f.wireType == 0) {
                    tid = static_cast<uint32_t>(f.value);
                    hasTid = true;
                } else if (f.number == 3 && f.wireType == 2)
                    name = f.bytes;
            });
            if (valid && hasTid)
                learn(m_Threads, Key3{record.header.ecu.key(), pid, tid}, name);
            attachNames(record);
        }
    }
    record.filteredOut = !wanted(record);
    sink.onRecord(record);
}

void Decoder::inflatePayload(Record& record, std::string_view data) {
    const uint64_t allowed = m_Limits.inflateCredit + m_Limits.inflatePerInputByte * m_InputBytes;
    const uint64_t left = allowed > m_Inflated ? allowed - m_Inflated : 0;
    const size_t limit = static_cast<size_t>(std::min<uint64_t>(m_Limits.maxInflatedBytes, left));
    size_t produced = 0;
    const InflateResult result = limit == 0
                                     ? InflateResult::TooLarge
                                     : m_Inflater.inflate(data, m_InflatedPayload, limit, produced);
    m_Inflated += produced;
    switch (result) {
        case InflateResult::Ok:
            record.payload = m_InflatedPayload;
            return;
        case InflateResult::Corrupt:
            record.error = RecordError::CorruptCompressed;
            record.errorText = "corrupt compressed data (" + sizeText(data.size()) + ")";
            return;
        case InflateResult::TooLarge:
            break;
    }
    if (limit < m_Limits.maxInflatedBytes) {
        record.error = RecordError::NotInflated;
        record.errorText = "compressed data (" + sizeText(data.size()) +
                           ") not inflated: the input used up its bound of inflate work";
    } else {
        record.error = RecordError::CorruptCompressed;
        record.errorText =
            "compressed data inflates beyond " + megabytes(m_Limits.maxInflatedBytes);
    }
}

void Decoder::decodeFragment(Record& record, std::string_view data, RecordSink& sink) {
    const Tender& t = record.tender;
    record.fragmentCount = t.fragmentCount;
    record.fragmentIndex = t.fragmentIndex;
    auto refuse = [&](RecordError error, std::string text) {
        record.error = error;
        record.errorText = std::move(text);
        emit(record, sink);
    };
    if (!t.hasFragmentIndex || !t.hasFragmentId)
        return refuse(RecordError::BadFragment, "fragment without index or fragment id");
    if (t.fragmentIndex >= t.fragmentCount)
        return refuse(RecordError::BadFragment, "fragment index " +
                                                    std::to_string(t.fragmentIndex) + " of " +
                                                    std::to_string(t.fragmentCount) + " fragments");
    if (t.fragmentCount > m_Limits.maxFragments)
        return refuse(RecordError::OversizeSet,
                      "fragment set of " + std::to_string(t.fragmentCount) +
                          " fragments, more than " + std::to_string(m_Limits.maxFragments));

    size_t index = 0;
    while (index < m_Sets.size() && !m_Sets[index]->matches(record))
        ++index;
    if (index < m_Sets.size() && m_Sets[index]->count != t.fragmentCount) {
        emitIncomplete(*m_Sets[index], "a fragment announced another count", sink);
        removeSet(index);
        index = m_Sets.size();
    }
    if (index == m_Sets.size()) {
        if (m_Sets.size() >= m_Limits.maxOpenSets)
            evictOldest(sink, "evicted: too many sets open");
        auto set = std::make_unique<FragmentSet>();
        set->ecu = record.header.ecu;
        set->app = record.header.app;
        set->processId = t.processId;
        set->threadId = t.threadId;
        set->messageId = record.messageId;
        set->fragmentId = t.fragmentId;
        set->header = record.header;
        set->tender = t;
        set->count = t.fragmentCount;
        set->have.assign(t.fragmentCount, false);
        m_Sets.push_back(std::move(set));
        index = m_Sets.size() - 1;
    }
    FragmentSet& set = *m_Sets[index];
    set.sequence = ++m_Sequence;
    if (record.header.hasTimestamp) {
        set.hasTimestamp = true;
        set.lastTimestamp = record.header.timestamp;
    }
    record.kind = RecordKind::Fragment;
    if (set.have[t.fragmentIndex]) {
        record.error = RecordError::BadFragment;
        record.errorText = "duplicate fragment " + std::to_string(t.fragmentIndex) + " of " +
                           std::to_string(t.fragmentCount);
        emit(record, sink);
        return;
    }
    set.have[t.fragmentIndex] = true;
    ++set.received;
    if (!set.dropped && set.bytes + data.size() > m_Limits.maxSetBytes) {
        // Reported once, with the header of its first fragment; the rest of it is swallowed.
        Record dropped;
        dropped.kind = RecordKind::Protobuf;
        dropped.header = set.header;
        dropped.tender = set.tender;
        dropped.messageId = set.messageId;
        dropped.type = record.type;
        dropped.fragmentCount = set.count;
        dropped.fragmentsReceived = set.received;
        dropped.error = RecordError::OversizeSet;
        dropped.errorText =
            "fragment set larger than " + megabytes(m_Limits.maxSetBytes) + ", dropped";
        emit(dropped, sink);
        m_OpenBytes -= set.bytes;
        set.bytes = 0;
        std::string().swap(set.data);
        std::vector<FragmentSet::Piece>().swap(set.pieces);
        set.dropped = true;
    }
    if (set.dropped) {
        if (set.received == set.count)
            removeSet(index);
        emit(record, sink);
        return;
    }
    set.pieces.push_back(FragmentSet::Piece{t.fragmentIndex, set.data.size(), data.size()});
    set.data.append(data);
    set.bytes += data.size();
    m_OpenBytes += data.size();

    if (set.received == set.count) {
        std::sort(set.pieces.begin(), set.pieces.end(),
                  [](const FragmentSet::Piece& x, const FragmentSet::Piece& y) {
                      return x.index < y.index;
                  });
        m_Assembled.clear();
        m_Assembled.reserve(set.bytes);
        for (const FragmentSet::Piece& piece : set.pieces)
            m_Assembled.append(set.data, piece.offset, piece.size);
        Record whole;
        whole.header = set.header;
        whole.tender = set.tender;
        whole.messageId = set.messageId;
        whole.type = record.type;
        whole.fragmentCount = set.count;
        whole.fragmentsReceived = set.count;
        whole.error = record.error;
        whole.errorText = record.errorText;
        removeSet(index);
        emitProtobuf(whole, m_Assembled, sink);
        return;
    }
    while (m_OpenBytes > m_Limits.maxOpenBytes && !m_Sets.empty())
        evictOldest(sink, "evicted: open sets beyond the memory bound");
    emit(record, sink);
}

void Decoder::emitIncomplete(FragmentSet& set, const std::string& why, RecordSink& sink) {
    if (set.dropped)
        return;
    Record record;
    record.kind = RecordKind::Protobuf;
    record.header = set.header;
    record.tender = set.tender;
    record.messageId = set.messageId;
    record.type = m_Types->find(set.messageId);
    record.fragmentCount = set.count;
    record.fragmentsReceived = set.received;
    record.error = RecordError::IncompleteSet;
    record.errorText = "incomplete fragment set: " + std::to_string(set.received) + " of " +
                       std::to_string(set.count) + " fragments (" + why + ")";
    emit(record, sink);
}

// Later sets move down by one, so indexes beyond this one are stale afterwards.
void Decoder::removeSet(size_t index) {
    m_OpenBytes -= m_Sets[index]->bytes;
    m_Sets.erase(m_Sets.begin() + static_cast<ptrdiff_t>(index));
}

// The difference is taken modulo 2^32 and read as signed, so it survives a wrap: from 0xFFFFFFF0
// to 0x10 is 32 ticks. From 150 back to 100 is -50, which never exceeds a timeout of 0 or more. A
// set exactly at the timeout stays.
void Decoder::expire(const RecordHeader& now, RecordSink& sink) {
    const auto timeout = static_cast<int32_t>(m_Limits.fragmentTimeout);
    for (size_t i = 0; i < m_Sets.size();) {
        FragmentSet& set = *m_Sets[i];
        // Only forward in the ECU's own clock: an older timestamp (a replay, another boot)
        // says nothing about the set.
        if (set.ecu == now.ecu && set.hasTimestamp &&
            static_cast<int32_t>(now.timestamp - set.lastTimestamp) > timeout) {
            emitIncomplete(set, "timed out", sink);
            // The next set now sits at `i`, so `i` is not advanced.
            removeSet(i);
        } else {
            ++i;
        }
    }
}

// Needs at least one open set. Oldest means longest without a fragment, not first opened.
void Decoder::evictOldest(RecordSink& sink, const char* why) {
    size_t oldest = 0;
    for (size_t i = 1; i < m_Sets.size(); ++i)
        if (m_Sets[i]->sequence < m_Sets[oldest]->sequence)
            oldest = i;
    emitIncomplete(*m_Sets[oldest], why, sink);
    removeSet(oldest);
}

// Goes in the order the sets were opened. The destructor reports nothing, so sets left open
// without this call would vanish unseen.
void Decoder::expireAll(RecordSink& sink, const char* why) {
    while (!m_Sets.empty()) {
        emitIncomplete(*m_Sets.front(), why, sink);
        removeSet(0);
    }
}

}  // namespace qel::tools::dltdecode
