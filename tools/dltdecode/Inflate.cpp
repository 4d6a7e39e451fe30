#include "dltdecode/Inflate.h"

#include <zlib.h>

#include <algorithm>

namespace qel::tools::dltdecode {

namespace {

constexpr size_t kMinimumOutput = 4096;
constexpr size_t kExpectedRatio = 4;

}  // namespace

InflateResult inflateBounded(std::string_view in, std::string& out, size_t limit) {
    out.clear();
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return InflateResult::Corrupt;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    // One byte beyond the limit tells a payload of exactly `limit` bytes from a larger one.
    size_t capacity = std::min(std::max(in.size() * kExpectedRatio, kMinimumOutput), limit + 1);
    size_t produced = 0;
    InflateResult result = InflateResult::Corrupt;
    for (;;) {
        out.resize(capacity);
        z.next_out = reinterpret_cast<Bytef*>(&out[produced]);
        z.avail_out = static_cast<uInt>(capacity - produced);
        const int rc = inflate(&z, Z_NO_FLUSH);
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
            capacity = std::min(capacity * 2, limit + 1);
            continue;
        }
        // Z_BUF_ERROR with input left over cannot happen with room to write, so it means the
        // stream was cut; every other code is a broken stream.
        break;
    }
    inflateEnd(&z);
    out.resize(result == InflateResult::Ok ? produced : 0);
    return result;
}

}  // namespace qel::tools::dltdecode
