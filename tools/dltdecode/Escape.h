#pragma once

#include <string>
#include <string_view>

namespace qel::tools::dltdecode {

// C escapes as protobuf's text form writes strings: \n \r \t \" \' \\ and octal \ooo for
// other control bytes and DEL; with `keepHighBytes` (string fields) bytes from 0x80 on stay as
// they are, otherwise (bytes fields) they are octal too.
void appendCEscaped(std::string_view bytes, bool keepHighBytes, std::string& out);

// A JSON string literal, quotes included: \" \\ \b \f \n \r \t, \u00XX for the other control
// characters and DEL, \u003c and \u003e for < and > (as protobuf's JSON writer does), and
// U+FFFD for each byte that is not part of valid UTF-8, so the output is always valid JSON.
void appendJsonString(std::string_view bytes, std::string& out);

// Whether `bytes` are valid UTF-8 (no overlong forms, surrogates or values beyond U+10FFFF).
bool isValidUtf8(std::string_view bytes);
// `bytes` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string withValidUtf8(std::string_view bytes);

// Standard base64 with padding (protobuf's JSON form of bytes fields).
void appendBase64(std::string_view bytes, std::string& out);

// Text of a record for a one-line-per-record output: control characters become \n, \r, \t or
// \xNN and a backslash becomes \\ (so that an escape and the characters it stands for never
// look alike); everything else stays as it is.
void appendOneLine(std::string_view text, std::string& out);

}  // namespace qel::tools::dltdecode
