#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "dltdecode/Arguments.h"
#include "dltdecode/Inflate.h"
#include "dltdecode/Message.h"
#include "dltdecode/Record.h"
#include "dltdecode/TypeRegistry.h"

namespace qel::tools::dltdecode {

// Bounds on what fragment sets may hold. A hostile input can open sets and never finish them,
// announce huge fragment counts or send compressed bombs; none of that makes the decoder hold
// more than these bounds allow, and each set that crosses one is reported.
struct DecoderLimits {
    // Fragments one set may announce. The writer's chunks are its container size minus 100
    // bytes (924 at the default 1024), so this allows messages far beyond the byte bound.
    uint32_t maxFragments = 65536;
    // Bytes of one set as they arrive (compressed).
    size_t maxSetBytes = size_t(16) << 20;
    // Sets open at once; the one not updated for longest is evicted to make room.
    size_t maxOpenSets = 64;
    // Bytes held by all open sets together.
    size_t maxOpenBytes = size_t(32) << 20;
    // Bytes one payload may inflate to.
    size_t maxInflatedBytes = size_t(16) << 20;
    // Inflate work of the whole input: the bytes inflated (also of streams that turn out
    // corrupt) stay below this credit plus so many per byte of message read, so that a file of
    // cut or exploding zlib streams costs a few times what normal input costs. Payloads beyond
    // it are shown compressed.
    size_t inflateCredit = size_t(16) << 20;
    size_t inflatePerInputByte = 4;
    // A set times out when a message of the same ECU is this much newer (record time, 100 µs
    // units: 5 seconds). The writer sends the fragments of one record back to back.
    uint32_t fragmentTimeout = 50000;
    // Context and thread names kept (each table), and the bytes kept of one name; names beyond
    // the count are not learnt, so a stream that announces new ids forever does not grow the
    // decoder forever.
    size_t maxNames = 16384;
    size_t maxNameLength = 4096;
};

// Reads the messages of one or more inputs in order and turns them into records. It keeps what
// earlier messages told: context names from announcements, thread names from ThreadName
// records, and fragment sets until they are complete. One decoder per merged view of inputs;
// not thread-safe.
class Decoder {
public:
    explicit Decoder(std::shared_ptr<const TypeRegistry> types, DecoderLimits limits = {});
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Decodes one message; the sink receives its record, and before it the records of fragment
    // sets that this message showed to have timed out.
    void decode(const RawMessage& message, RecordSink& sink);
    // Records the filter does not want reach the sink without their payload decoded (only
    // what the decoder learns from, thread names, is decoded); null: every record is wanted.
    void setFilter(const RecordFilter* filter) { m_Filter = filter; }
    // Reports every open fragment set as incomplete, giving `why` ("input ended", "timed out").
    void expireAll(RecordSink& sink, const char* why);

    // What the decoder learnt so far; null when unknown.
    const std::string* contextName(Id4 ecu, Id4 app, Id4 contextId) const;
    const std::string* threadName(Id4 ecu, uint32_t processId, uint32_t threadId) const;

    size_t openSets() const { return m_Sets.size(); }
    size_t openBytes() const { return m_OpenBytes; }
    const DecoderLimits& limits() const { return m_Limits; }

private:
    struct Key3 {
        uint32_t a, b, c;
        bool operator==(const Key3& o) const { return a == o.a && b == o.b && c == o.c; }
    };
    struct Key3Hash {
        size_t operator()(const Key3& k) const {
            return (size_t(k.a) * 0x9e3779b97f4a7c15ULL) ^ (size_t(k.b) * 0xc2b2ae3d27d4eb4fULL) ^
                   (size_t(k.c) * 0x165667b19e3779f9ULL);
        }
    };
    struct FragmentSet;

    void decodeBinary(Record& record, std::string_view data, RecordSink& sink);
    void decodeFragment(Record& record, std::string_view data, RecordSink& sink);
    // Inflates when the tender says so, finds the type and learns thread names, then emits.
    void emitProtobuf(Record& record, std::string_view data, RecordSink& sink);
    void emitIncomplete(FragmentSet& set, const std::string& why, RecordSink& sink);
    // Names, the filter's answer, then the sink.
    void emit(Record& record, RecordSink& sink);
    void removeSet(size_t index);
    void expire(const RecordHeader& now, RecordSink& sink);
    void evictOldest(RecordSink& sink, const char* why);
    void attachNames(Record& record) const;
    void learn(std::unordered_map<Key3, std::string, Key3Hash>& names, const Key3& key,
               std::string_view name);

    // Inflates within the bounds of one payload and of the whole input.
    void inflatePayload(Record& record, std::string_view data);
    bool wanted(const Record& record) const { return !m_Filter || m_Filter->wanted(record); }

    std::shared_ptr<const TypeRegistry> m_Types;
    DecoderLimits m_Limits;
    const RecordFilter* m_Filter = nullptr;
    uint64_t m_InputBytes = 0;
    uint64_t m_Inflated = 0;
    std::unordered_map<Key3, std::string, Key3Hash> m_Contexts;
    std::unordered_map<Key3, std::string, Key3Hash> m_Threads;
    std::vector<std::unique_ptr<FragmentSet>> m_Sets;
    size_t m_OpenBytes = 0;
    uint64_t m_Sequence = 0;
    // Reused between messages.
    std::vector<Argument> m_Arguments;
    std::string m_Assembled;
    std::string m_InflatedPayload;
    Inflater m_Inflater;
};

// Parses the raw argument of a tender pair.
bool parseTender(std::string_view bytes, Tender& tender);

}  // namespace qel::tools::dltdecode
