#pragma once

#include <stddef.h>

#include <string>
#include <string_view>

#include "dltdecode/Record.h"

namespace qel::tools::dltdecode {

// Level words as DLT tools print them: "fatal" .. "verbose"; null for anything else.
const char* levelName(int level);
// Parses a level word or number 1-6; 0 when it is neither.
int parseLevel(const std::string& text);

// Bytes of text or JSON one protobuf payload may take in a line; the rest is cut with a note.
constexpr size_t kMaxPayloadOutput = size_t(4) << 20;

// How a record was formatted.
struct Formatted {
    size_t payloadBegin = 0;  // where the payload part of a text line is in `out`: [begin, end)
    size_t payloadEnd = 0;
    bool payloadValid = true;  // false: a protobuf payload that is not a valid message of its type
    bool cut = false;          // the payload was too large to show whole and was cut
};

// One line of text, ending in '\n':
//     TIME ECU APP CONTEXT LEVEL [THREAD] PAYLOAD [error: ...]
// TIME is the record's timestamp in seconds (the storage time where it has none), CONTEXT the
// full name from the announcement or the id, THREAD the name from a ThreadName record (left out
// when unknown), PAYLOAD the text and note, the protobuf message in text form, the announcement,
// or the arguments of a foreign message as dlt-convert shows them. Control characters and the
// backslash are escaped, so a record is one line and its text reads back unambiguously.
// Which time the text line starts with.
enum class TimeColumn {
    Timestamp,  // the record's own (seconds since its writer's clock started)
    Storage,    // the storage header's: a UTC date (2027-01-02T15:04:05.123456Z) for a
                // wall-clock time, seconds otherwise; the timestamp for a message without one
};
Formatted appendTextLine(const Record& record, std::string& out,
                         TimeColumn time = TimeColumn::Timestamp);

// The payload part of the text line alone (what a grep over payloads looks at).
Formatted appendPayloadText(const Record& record, std::string& out);

// Where a record came from, for the JSON form.
struct Source {
    std::string_view file;  // the input's name; empty: left out
};

// One JSON object, ending in '\n', with the keys time, ecu, app, context, context_id, level
// (log messages), type (other messages, and messages of unknown kinds, with info), thread (when
// known), text and note (text records; announcements and foreign records have a text), message
// and fields (protobuf records; bytes for a type that is not known), error (where something was
// wrong), then storage_time (with a storage header: an ISO-8601 UTC date for a wall-clock time,
// seconds otherwise), counter, pid and tid (from the tender), file and offset. Strings hold
// what was sent (JSON escapes only), as valid UTF-8.
Formatted appendJsonLine(const Record& record, std::string& out, const Source& source = {});

}  // namespace qel::tools::dltdecode
