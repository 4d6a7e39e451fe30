#pragma once

#include <stddef.h>

#include <string>

#include "dltdecode/Record.h"

namespace qel::tools::dltdecode {

// Level words as DLT tools print them: "fatal" .. "verbose"; null for anything else.
const char* levelName(int level);
// Parses a level word or number 1-6; 0 when it is neither.
int parseLevel(const std::string& text);

// How a record was formatted.
struct Formatted {
    size_t payloadBegin = 0;  // where the payload part of a text line is in `out`: [begin, end)
    size_t payloadEnd = 0;
    bool payloadValid = true;  // false: a protobuf payload that is not a valid message of its type
};

// One line of text, ending in '\n':
//     TIME ECU APP CONTEXT LEVEL [THREAD] PAYLOAD [error: ...]
// TIME is the record's timestamp in seconds (the storage time where it has none), CONTEXT the
// full name from the announcement or the id, THREAD the name from a ThreadName record (left out
// when unknown), PAYLOAD the text and note, the protobuf message in text form, the announcement,
// or the arguments of a foreign message as dlt-convert shows them.
Formatted appendTextLine(const Record& record, std::string& out);

// The payload part of the text line alone (what a grep over payloads looks at).
bool appendPayloadText(const Record& record, std::string& out);

// One JSON object, ending in '\n', with the keys time, ecu, app, context, context_id, level,
// thread (when known), text and note (text records; announcements and foreign records have a
// text), message and fields (protobuf records) and error (where something was wrong).
Formatted appendJsonLine(const Record& record, std::string& out);

}  // namespace qel::tools::dltdecode
