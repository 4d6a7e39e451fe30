#pragma once

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "dltdecode/Arguments.h"
#include "dltdecode/Message.h"

namespace qel::tools::dltdecode {

class TypeDecoder;

enum class RecordKind : uint8_t {
    Text,          // a text record of the logging library: text and note
    Protobuf,      // a binary record: a protobuf message, whole or reassembled from fragments
    Announcement,  // a context announcement ("CTXT"): full name and id of a context
    Fragment,      // one fragment of a set not complete yet (viewers show it; the tool does not)
    Foreign,       // a message of another writer, or one that fits none of the shapes above
};

// What was wrong with a record.
enum class RecordError : uint8_t {
    None,
    BadTender,           // the tender is not a valid DltTender message
    IncompleteSet,       // fragments were missing when the set timed out, was evicted or the
                         // input ended
    OversizeSet,         // a fragment set grew beyond the decoder's bound and was dropped
    BadFragment,         // fragment fields that contradict themselves or their set
    CorruptCompressed,   // the compressed payload does not inflate, or inflates beyond the bound
    NotInflated,         // the input's inflate work bound is used up: shown compressed
    UnknownType,         // no type is known for the message id
    InvalidPayload,      // the payload is not a valid message of its type
    MalformedArguments,  // the verbose arguments do not fit the payload
    UnknownKind,         // a message type or info (log level) that does not exist: shown raw
};

// The tender pair that ends every record of the logging library.
struct Tender {
    bool present = false;  // the message ends with the tender pair
    bool valid = false;    // and its raw argument parsed as a DltTender
    bool hasProcessId = false;
    bool hasThreadId = false;
    bool hasFragmentCount = false;
    bool hasFragmentIndex = false;
    bool hasFragmentId = false;
    bool hasCompression = false;
    uint32_t processId = 0;
    uint32_t threadId = 0;
    uint32_t fragmentCount = 0;
    uint32_t fragmentIndex = 0;
    uint32_t fragmentId = 0;
    uint32_t compression = 0;  // 0 none, 1 zlib
};

// Where and when a message was written, from its headers.
struct RecordHeader {
    uint64_t offset = 0;  // of the message in its input
    Id4 ecu;              // the header's ECU id, or the storage header's
    Id4 app;
    Id4 contextId;
    bool hasExtended = false;
    bool verbose = false;
    bool bigEndian = false;  // payload byte order
    MessageType type = MessageType::Log;
    uint8_t info = 0;           // MTIN
    uint8_t argumentCount = 0;  // NOAR
    uint8_t counter = 0;
    bool hasTimestamp = false;
    uint32_t timestamp = 0;  // 100 microsecond units since the writer's boot
    bool hasStorageTime = false;
    uint32_t storageSeconds = 0;
    uint32_t storageMicroseconds = 0;

    // Log level 1 (fatal) to 6 (verbose); 0 for other messages.
    int level() const { return hasExtended && type == MessageType::Log ? info : 0; }
};

// One decoded record, handed to a RecordSink. Views and pointers are valid during that call.
struct Record {
    RecordKind kind = RecordKind::Foreign;
    RecordHeader header;
    Tender tender;
    const std::string* contextName = nullptr;  // from the context's announcement
    const std::string* threadName = nullptr;   // from an NThreadName.ThreadName record

    // Text
    std::string_view text;
    std::string_view note;
    // Announcement
    std::string_view announcedName;
    std::string_view announcedId;
    std::string_view definition;
    uint32_t mask = 0;
    // Protobuf and Fragment
    uint32_t messageId = 0;
    const TypeDecoder* type = nullptr;  // null when the id is unknown
    std::string_view payload;           // Protobuf: the whole serialized message
    uint32_t fragmentCount = 0;         // fragments of the set (0 for a record sent whole)
    uint32_t fragmentIndex = 0;         // Fragment: which one this is
    uint32_t fragmentsReceived = 0;     // IncompleteSet: how many arrived
    bool compressed = false;
    // Foreign
    const std::vector<Argument>* arguments = nullptr;  // the verbose arguments parsed
    size_t argumentCount = 0;                          // of them, to show (without the tender)
    std::string_view rest;  // a non-verbose payload, or what follows the arguments parsed

    RecordError error = RecordError::None;
    std::string errorText;  // what was wrong, for people
    // The decoder's filter did not want the record: its payload was not decoded.
    bool filteredOut = false;
};

// Which records are wanted, asked before a record's payload is inflated and decoded: what a
// filter leaves out costs no payload work.
class RecordFilter {
public:
    virtual ~RecordFilter() = default;
    // Header, tender, kind and the names are set; the payload is not decoded yet.
    virtual bool wanted(const Record& record) const = 0;
};

class RecordSink {
public:
    virtual ~RecordSink() = default;
    virtual void onRecord(const Record& record) = 0;
};

}  // namespace qel::tools::dltdecode
