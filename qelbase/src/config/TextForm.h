#pragma once

#include <string>

namespace qel::base::config::detail {

// The text form of a value, as print writes it after "key=" or "key+=": loadFile and loadString
// read it back as exactly the same bytes. "%" is doubled, and a byte that the loader would
// otherwise read as syntax or cut away is written as "%=HH%" (two hex digits): "#", the "{" of
// "${", control characters, blanks at either end and a "?" at the start. The escape uses the
// environment form with a name no environment variable can have (names never contain "="), so
// it means nothing else in existing files.
std::string escapeValue(const std::string& value);

// Whether the text between two "%" is an escape that escapeValue writes; its byte in byte.
bool unescapeByte(const std::string& name, char& byte);

}  // namespace qel::base::config::detail
