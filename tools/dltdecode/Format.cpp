/*
 * Formats a record as one line of text or one JSON object, appended to the caller's string. Both
 * forms write the header fields first, then a payload chosen by the record's kind, then any error.
 * appendPayloadText produces the payload of the text line, and appendJsonLine reuses it for kinds
 * that have no JSON keys of their own. Ids, context and thread names and record texts pass through
 * the escapers, so a line break in them cannot split the output line.
 */
#include "dltdecode/Format.h"

#include <stdio.h>
#include <stdlib.h>

#include "dltdecode/Escape.h"
#include "dltdecode/Numbers.h"
#include "dltdecode/TypeRegistry.h"

namespace qel::tools::dltdecode {

namespace {

// Indexed by level, with no word for 0. Callers check the range before they use an entry or start
// at 1.
const char* const kLevels[] = {nullptr, "fatal", "error", "warn", "info", "debug", "verbose"};
constexpr int kMaxLevel = 6;

// The message's own timestamp wins over the storage time. It counts units of 100 µs, hence four
// decimals: 12345 stands for 1.2345 seconds. Storage time is joined into microseconds first, so 2
// s and 5 µs become 2000005, shown with six decimals.
void appendTime(const RecordHeader& h, std::string& out, const char* none) {
    if (h.hasTimestamp)
        appendFixed(h.timestamp, 4, out);
    else if (h.hasStorageTime)
        appendFixed(uint64_t(h.storageSeconds) * 1000000 + h.storageMicroseconds, 6, out);
    else
        out += none;
}

void appendId(Id4 id, std::string& out) {
    const std::string_view v = id.view();
    if (v.empty())
        out += '-';
    else
        appendOneLine(v, out);
}

const char* typeWord(const RecordHeader& h) {
    switch (h.type) {
        case MessageType::Log:
            // Levels outside 1 to 6 have no word and must not index the table.
            return h.level() >= 1 && h.level() <= kMaxLevel ? kLevels[h.level()] : "-";
        case MessageType::AppTrace:
            return "trace";
        case MessageType::NetworkTrace:
            return "network";
        case MessageType::Control:
            return "control";
    }
    return "-";
}

void appendTypeName(const Record& r, std::string& out) {
    if (r.type) {
        out += r.type->name();
    } else {
        char text[24];
        snprintf(text, sizeof text, "message 0x%08x", r.messageId);
        out += text;
    }
}

// With a bad tender the message is still shown next to the error. After any other error only the
// type name is written, as the payload is not handed to the decoder.
bool showsMessage(const Record& r) {
    return r.error == RecordError::None || r.error == RecordError::BadTender;
}

void appendForeign(const Record& r, std::string& out) {
    if (!r.header.verbose) {
        // The message type comes from the extended header, so it is consulted only when there is
        // one.
        const bool control = r.header.hasExtended && r.header.type == MessageType::Control;
        if (control) {
            static const char* const kControl[] = {"?", "request", "response", "time"};
            out += r.header.info < 4 ? kControl[r.header.info] : "?";
            out += ' ';
        }
        if (r.rest.size() >= 4) {
            // Non-verbose payloads start with a message id; control messages with a service id.
            const auto* p = reinterpret_cast<const uint8_t*>(r.rest.data());
            // The header tells the byte order: 01 00 00 00 is 1 in little endian and 16777216 in
            // big endian.
            const uint32_t id = r.header.bigEndian ? readBe32(p) : readLe32(p);
            char text[32];
            snprintf(text, sizeof text, control ? "[service 0x%02x]" : "[id %u]", id);
            out += text;
            if (r.rest.size() > 4) {
                out += ' ';
                appendHex(r.rest.substr(4), out, ' ');
            }
        } else {
            // Fewer than four bytes cannot hold an id, so they are shown as they are.
            appendHex(r.rest, out, ' ');
        }
        return;
    }
    std::string argument;
    // The argument list may be null, in which case the loop does not run.
    for (size_t i = 0; r.arguments && i < r.argumentCount; ++i) {
        if (i)
            out += ' ';
        argument.clear();
        // Formatted into a temporary first, because its text still has to be escaped before it
        // goes on the line.
        appendArgument((*r.arguments)[i], argument);
        appendOneLine(argument, out);
    }
    if (!r.rest.empty()) {
        // The space separates the bytes from the arguments before them; without arguments the
        // bracket comes first.
        out += r.argumentCount ? " [" : "[";
        appendHex(r.rest, out, ' ');
        out += ']';
    }
}

void appendAnnouncement(const Record& r, std::string& out) {
    out += "context ";
    appendOneLine(r.announcedName, out);
    out += " id ";
    appendOneLine(r.announcedId, out);
    char mask[16];
    snprintf(mask, sizeof mask, " mask 0x%04x", r.mask);
    out += mask;
    if (!r.definition.empty()) {
        out += " definition \"";
        appendOneLine(r.definition, out);
        out += '"';
    }
}

// The invalid-payload note, for text and JSON alike.
std::string invalidPayload(const Record& r) {
    // Dereferences the type, so call it only after a type's decoder has rejected the payload,
    // which implies that there is a type.
    return "invalid " + r.type->name() + " data (" + std::to_string(r.payload.size()) + " bytes)";
}

}  // namespace

const char* levelName(int level) {
    return level >= 1 && level <= kMaxLevel ? kLevels[level] : nullptr;
}

int parseLevel(const std::string& text) {
    // Starts at 1 because entry 0 is null. The match is exact and in lower case: "info" and "4"
    // both give 4, while "Info" and "14" give 0.
    for (int level = 1; level <= kMaxLevel; ++level)
        if (text == kLevels[level])
            return level;
    if (text.size() == 1 && text[0] >= '1' && text[0] <= '6')
        return text[0] - '0';
    return 0;
}

bool appendPayloadText(const Record& r, std::string& out) {
    switch (r.kind) {
        case RecordKind::Text:
            appendOneLine(r.text, out);
            if (!r.note.empty()) {
                out += " [note: ";
                appendOneLine(r.note, out);
                out += ']';
            }
            return true;
        case RecordKind::Announcement:
            appendAnnouncement(r, out);
            return true;
        case RecordKind::Fragment:
            out += "fragment ";
            appendDecimal(uint64_t(r.fragmentIndex), out);
            out += " of ";
            appendDecimal(uint64_t(r.fragmentCount), out);
            out += " of ";
            appendTypeName(r, out);
            return true;
        case RecordKind::Protobuf: {
            // Without a known type the fields cannot be read, so the line gives the id and the
            // size instead, such as "message 0x0000002a, 1 byte".
            if (r.error == RecordError::UnknownType) {
                appendTypeName(r, out);
                out += ", ";
                appendDecimal(uint64_t(r.payload.size()), out);
                out += r.payload.size() == 1 ? " byte" : " bytes";
                return true;
            }
            appendTypeName(r, out);
            if (!showsMessage(r) || !r.type)
                return true;
            // Remembered before the brace is written, so a failed decode removes the brace and any
            // partial fields but keeps the type name.
            const size_t start = out.size();
            out += " {";
            if (!r.type->appendText(r.payload, out)) {
                out.resize(start);
                return false;
            }
            out += '}';
            return true;
        }
        case RecordKind::Foreign:
            appendForeign(r, out);
            return true;
    }
    return true;
}

Formatted appendTextLine(const Record& r, std::string& out) {
    Formatted f;
    appendTime(r.header, out, "-");
    out += ' ';
    appendId(r.header.ecu, out);
    out += ' ';
    appendId(r.header.app, out);
    out += ' ';
    if (r.contextName)
        appendOneLine(*r.contextName, out);
    else
        appendId(r.header.contextId, out);
    out += ' ';
    out += r.header.hasExtended ? typeWord(r.header) : "-";
    out += ' ';
    if (r.threadName) {
        out += '[';
        appendOneLine(*r.threadName, out);
        out += "] ";
    }
    // Offsets into the whole of `out`, which may already hold earlier lines. The end is taken
    // before the error notes, so a search within the payload does not match them.
    f.payloadBegin = out.size();
    f.payloadValid = appendPayloadText(r, out);
    f.payloadEnd = out.size();
    // An unknown type is not repeated as an error here, since the payload part already shows it.
    if (r.error != RecordError::None && r.error != RecordError::UnknownType) {
        out += " [error: ";
        appendOneLine(r.errorText, out);
        out += ']';
    }
    // Can follow the note above: a record with a bad tender whose payload does not parse either
    // gets both.
    if (!f.payloadValid) {
        out += " [error: ";
        out += invalidPayload(r);
        out += ']';
    }
    out += '\n';
    return f;
}

Formatted appendJsonLine(const Record& r, std::string& out) {
    Formatted f;
    out += "{\"time\":";
    // Zero instead of a dash keeps the value a JSON number.
    appendTime(r.header, out, "0");
    out += ",\"ecu\":";
    appendJsonString(r.header.ecu.view(), out);
    out += ",\"app\":";
    appendJsonString(r.header.app.view(), out);
    out += ",\"context\":";
    appendJsonString(r.contextName ? std::string_view(*r.contextName) : r.header.contextId.view(),
                     out);
    out += ",\"context_id\":";
    appendJsonString(r.header.contextId.view(), out);
    // Outside the range 1 to 6 the key is left out altogether.
    if (const char* level = levelName(r.header.level())) {
        out += ",\"level\":\"";
        out += level;
        out += '"';
    }
    if (r.threadName) {
        out += ",\"thread\":";
        appendJsonString(*r.threadName, out);
    }
    switch (r.kind) {
        case RecordKind::Text:
            out += ",\"text\":";
            appendJsonString(r.text, out);
            if (!r.note.empty()) {
                out += ",\"note\":";
                appendJsonString(r.note, out);
            }
            break;
        case RecordKind::Protobuf:
            if (r.type) {
                out += ",\"message\":";
                appendJsonString(r.type->name(), out);
                if (showsMessage(r)) {
                    // Taken before the key is written, so a failed conversion removes the whole
                    // "fields" entry and the object stays valid JSON.
                    const size_t start = out.size();
                    out += ",\"fields\":";
                    if (!r.type->appendJson(r.payload, out)) {
                        out.resize(start);
                        f.payloadValid = false;
                    }
                }
            }
            break;
        // Announcements, fragments and foreign records show the same text as on a text line. The
        // return value can be ignored because it is false only for protobuf records.
        default: {
            std::string text;
            appendPayloadText(r, text);
            out += ",\"text\":";
            appendJsonString(text, out);
            break;
        }
    }
    // Unlike the text line, this also reports an unknown type, since the object then has no
    // "message" key to show it.
    if (r.error != RecordError::None || !f.payloadValid) {
        out += ",\"error\":";
        std::string error = r.errorText;
        // Both problems share one key, separated by a semicolon.
        if (!f.payloadValid)
            error += (error.empty() ? "" : "; ") + invalidPayload(r);
        appendJsonString(error, out);
    }
    out += "}\n";
    return f;
}

}  // namespace qel::tools::dltdecode
