#pragma once

#include <stdint.h>

#include <string>

namespace qel::tools::dltdecode {

void appendDecimal(uint64_t value, std::string& out);
void appendDecimal(int64_t value, std::string& out);

// Shortest text that reads back as the same value, as protobuf's text and JSON forms write
// doubles and floats: %.15g (%.6g) when that round-trips, else %.17g (%.9g); "inf", "-inf" and
// "nan" for the special values.
void appendDouble(double value, std::string& out);
void appendFloat(float value, std::string& out);

// `value` / 10^decimals with exactly `decimals` digits after the point.
void appendFixed(uint64_t value, unsigned decimals, std::string& out);

}  // namespace qel::tools::dltdecode
