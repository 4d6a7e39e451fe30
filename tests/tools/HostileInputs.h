#pragma once

// Files built to make a DLT decoder allocate or work without bound: payloads that inflate to
// millions of tiny protobuf fields (known types, an application type, fields out of order, deep
// nesting), cut and exploding zlib streams, fragment sets that never complete. The decoder,
// qel-dlt-decode and the viewer plugin must read each within bounded memory and work.
#include <stdint.h>

#include <string>
#include <vector>

#include "support/DltBuilder.h"

namespace qel::test::hostile {

namespace b = qel::test::build;

// lookup2 of "NDecodeTest.Sample" (tests/tools/DecodeTestMessage.proto), computed outside this
// project like the ids in DltBuilder.h.
constexpr uint32_t kSampleId = 0x518777d3U;

struct Input {
    const char* name;
    std::string bytes;  // a file with storage headers
};

// A binary record sent whole, compressed.
inline std::string compressedRecord(uint32_t messageId, const std::string& payload,
                                    uint8_t counter = 0) {
    b::Header h;
    h.counter = counter;
    b::TenderFields t;
    t.compression = 1;
    return b::stored(b::binaryRecord(h, messageId, b::zlibCompress(payload), t));
}

inline std::string repeated(const std::string& piece, size_t bytes) {
    std::string out;
    out.reserve(bytes + piece.size());
    while (out.size() < bytes)
        out += piece;
    return out;
}

// `fields` wrapped into `depth` nested groups of field 9.
inline std::string nestedGroups(const std::string& fields, int depth) {
    return std::string(static_cast<size_t>(depth), '\x4b') + fields +
           std::string(static_cast<size_t>(depth), '\x4c');
}

inline std::vector<Input> inputs() {
    constexpr size_t kMiB = size_t(1) << 20;
    // Field 1 as a varint: for NPerfLog.PerfLog (field 1 a message) an unknown field.
    const std::string tiny = b::pbVarint(1, 0);
    // Field 31, unknown to NDecodeTest.Sample.
    const std::string tinyApplication = b::pbVarint(31, 0);
    const std::string item = b::pbBytes(2, b::pbVarint(1, 1));
    const std::string lookup = b::pbBytes(1, b::pbVarint(1, 1));
    std::vector<Input> out;
    out.push_back({"62 MiB of tiny unknown fields",
                   compressedRecord(b::kPerfLogId, repeated(tiny, 62 * kMiB))});
    out.push_back({"15 MiB of tiny unknown fields",
                   compressedRecord(b::kPerfLogId, repeated(tiny, 15 * kMiB))});
    out.push_back({"known fields out of order",
                   compressedRecord(b::kPerfLogId, repeated(item + lookup, 15 * kMiB))});
    out.push_back({"99 nested groups",
                   compressedRecord(b::kPerfLogId, nestedGroups(repeated(tiny, 15 * kMiB), 99))});
    out.push_back({"application type: tiny unknown fields",
                   compressedRecord(kSampleId, repeated(tinyApplication, 15 * kMiB))});
    out.push_back(
        {"application type: 99 nested groups",
         compressedRecord(kSampleId, nestedGroups(repeated(tinyApplication, 15 * kMiB), 99))});
    {
        // Streams that would inflate to 64 MiB each, cut after 60 000 bytes.
        const std::string cut = b::zlibCompress(std::string(64 * kMiB, '\0')).substr(0, 60000);
        b::Header h;
        b::TenderFields t;
        t.compression = 1;
        std::string file;
        for (int i = 0; i < 200; ++i) {
            h.counter = static_cast<uint8_t>(i);
            file += b::stored(b::binaryRecord(h, b::kPerfLogId, cut, t));
        }
        out.push_back({"200 cut zlib streams", file});
    }
    {
        // Whole streams of 16 MiB of tiny fields each: every one valid, all of them work.
        const std::string bomb = compressedRecord(b::kPerfLogId, repeated(tiny, 16 * kMiB - 64));
        std::string file;
        for (int i = 0; i < 200; ++i)
            file += bomb;
        out.push_back({"200 valid zlib bombs", file});
    }
    {
        // Sets of 300 fragments of which 5 come, 80 sets.
        b::Header h;
        const std::string chunk(60000, 'x');
        std::string file;
        for (uint32_t set = 0; set < 80; ++set)
            for (int index = 0; index < 5; ++index) {
                b::TenderFields t;
                t.count = 300;
                t.index = index;
                t.fragmentId = set;
                file += b::stored(b::binaryRecord(h, b::kPerfLogId, chunk, t));
            }
        out.push_back({"fragment sets that never complete", file});
    }
    return out;
}

}  // namespace qel::test::hostile
