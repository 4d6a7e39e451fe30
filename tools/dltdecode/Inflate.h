#pragma once

#include <stddef.h>

#include <memory>
#include <string>
#include <string_view>

struct z_stream_s;

namespace qel::tools::dltdecode {

enum class InflateResult { Ok, Corrupt, TooLarge };

// Inflates zlib streams (RFC 1950), reusing one inflater: most payloads are small, and setting
// up an inflater costs more than inflating them.
class Inflater {
public:
    Inflater();
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Inflates `in` into `out`, never growing it beyond `limit` bytes, so a small hostile
    // payload cannot make the decoder allocate without bound. A stream that ends early, fails
    // its checksum or is followed by other bytes is Corrupt. `produced` receives the bytes
    // inflated, whatever the result: the work it took.
    InflateResult inflate(std::string_view in, std::string& out, size_t limit, size_t& produced);

private:
    std::unique_ptr<z_stream_s> m_Stream;
    bool m_Ready = false;
};

}  // namespace qel::tools::dltdecode
