/*
 * Inflates one zlib payload per call into the caller's string, with a stream that the constructor
 * sets up once and each call resets. The output buffer starts at a guess and doubles while zlib
 * fills it, up to one byte past the limit. Output is kept only for Ok; the other results leave the
 * string empty.
 */
#include "dltdecode/Inflate.h"

#include <zlib.h>

#include <algorithm>

namespace qel::tools::dltdecode {

namespace {

constexpr size_t kMinimumOutput = 1024;
constexpr size_t kExpectedRatio = 4;

}  // namespace

Inflater::Inflater() : m_Stream(std::make_unique<z_stream_s>()) {
    *m_Stream = z_stream_s{};
    // When this fails, each call returns Corrupt and the destructor skips inflateEnd.
    m_Ready = inflateInit(m_Stream.get()) == Z_OK;
}

Inflater::~Inflater() {
    if (m_Ready)
        inflateEnd(m_Stream.get());
}

InflateResult Inflater::inflate(std::string_view in, std::string& out, size_t limit,
                                size_t& produced) {
    out.clear();
    produced = 0;
    if (!m_Ready || inflateReset(m_Stream.get()) != Z_OK)
        return InflateResult::Corrupt;
    z_stream_s& z = *m_Stream;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    // One byte beyond the limit tells a payload of exactly `limit` bytes from a larger one.
    size_t capacity = std::min(std::max(in.size() * kExpectedRatio, kMinimumOutput), limit + 1);
    InflateResult result = InflateResult::Corrupt;
    for (;;) {
        out.resize(capacity);
        // Set again in each round, since resize may have moved the buffer.
        z.next_out = reinterpret_cast<Bytef*>(&out[produced]);
        z.avail_out = static_cast<uInt>(capacity - produced);
        const int rc = ::inflate(&z, Z_NO_FLUSH);
        produced = capacity - z.avail_out;
        if (rc == Z_STREAM_END) {
            result = z.avail_in == 0 ? InflateResult::Ok : InflateResult::Corrupt;
            break;
        }
        if (produced > limit) {
            result = InflateResult::TooLarge;
            break;
        }
        if (rc == Z_OK && z.avail_out == 0) {
            // With 100 bytes of input and a limit of 3000 the capacity goes 1024, 2048, 3001.
            capacity = std::min(capacity * 2, limit + 1);
            continue;
        }
        // Input used up before the stream ended (it was cut), or a broken stream.
        break;
    }
    out.resize(result == InflateResult::Ok ? produced : 0);
    return result;
}

}  // namespace qel::tools::dltdecode
