#pragma once

#include <stddef.h>

#include <string>
#include <string_view>

namespace qel::tools::dltdecode {

enum class InflateResult { Ok, Corrupt, TooLarge };

// Inflates a zlib stream (RFC 1950) into `out`, never growing it beyond `limit` bytes, so a
// small hostile payload cannot make the decoder allocate without bound. A stream that ends
// early, fails its checksum or is followed by other bytes is Corrupt.
InflateResult inflateBounded(std::string_view in, std::string& out, size_t limit);

}  // namespace qel::tools::dltdecode
