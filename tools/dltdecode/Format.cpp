/*
 * Turns a decoded Record into one line of text or one JSON object, appended to a string the caller
 * owns. The text line takes every kind of record through appendPayload, which switches on the
 * kind; the JSON line writes text and protobuf records itself and sends the other kinds through
 * appendPayload with raw strings, so that they are escaped once, as a whole. Protobuf payloads are
 * printed straight into the output under a size bound, and the output is shrunk back when the
 * print fails. The returned Formatted tells the caller whether the payload was invalid or cut.
 * Nothing is remembered between calls.
 */
#include "dltdecode/Format.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "dltdecode/Escape.h"
#include "dltdecode/Numbers.h"
#include "dltdecode/TypeRegistry.h"

namespace qel::tools::dltdecode {

namespace {

// Slot 0 is null because levels start at 1, so every lookup has to check for 1 to kMaxLevel first.
const char* const kLevels[] = {nullptr, "fatal", "error", "warn", "info", "debug", "verbose"};
constexpr int kMaxLevel = 6;
// Storage times from this on (2000-01-01) are wall-clock times; the library's file output
// stores the time since boot.
constexpr uint32_t kWallClockFrom = 946684800;

// How strings of a payload are written: escaped for a line of text, or as they are (JSON
// escapes them itself).
enum class Strings { OneLine, Raw };

// Raw is for callers that pass the finished text to appendJsonString; escaping here as well would
// double the backslashes.
void appendString(std::string_view text, Strings strings, std::string& out) {
    if (strings == Strings::OneLine)
        appendOneLine(text, out);
    else
        out.append(text);
}

// The decimals match the units: a timestamp of 12345 prints as 1.2345, and 5 s with 20 us of
// storage time as 5.000020. The cast to 64 bits comes before the multiplication, which would
// overflow 32 bits from 4295 seconds on. `none` is "-" in a text line and "0" in JSON, where the
// value has to stay a number.
void appendTime(const RecordHeader& h, std::string& out, const char* none) {
    if (h.hasTimestamp)
        appendFixed(h.timestamp, 4, out);
    else if (h.hasStorageTime)
        appendFixed(uint64_t(h.storageSeconds) * 1000000 + h.storageMicroseconds, 6, out);
    else
        out += none;
}

// An empty id becomes "-" so that the columns of a text line keep their positions. Ids may hold
// arbitrary bytes, hence the escaping.
void appendId(Id4 id, std::string& out) {
    const std::string_view v = id.view();
    if (v.empty())
        out += '-';
    else
        appendOneLine(v, out);
}

// The word of a message type that is not a log message; null for log messages.
const char* typeName(MessageType type) {
    switch (type) {
        case MessageType::Log:
            return nullptr;
        case MessageType::AppTrace:
            return "trace";
        case MessageType::NetworkTrace:
            return "network";
        case MessageType::Control:
            return "control";
    }
    // Reached for values without an enumerator, such as 4 to 7, which the three type bits of a
    // header can hold.
    return nullptr;
}

// Never returns null, because the result is appended to a std::string. A log message with level 0
// gives "-".
const char* typeWord(const RecordHeader& h) {
    if (h.type == MessageType::Log)
        return h.level() >= 1 && h.level() <= kMaxLevel ? kLevels[h.level()] : "-";
    const char* name = typeName(h.type);
    return name ? name : "-";
}

void appendTypeName(const Record& r, std::string& out) {
    if (r.type) {
        out += r.type->name();
    } else {
        // The longest text is 18 characters and a terminator, so it fits.
        char text[24];
        snprintf(text, sizeof text, "message 0x%08x", r.messageId);
        out += text;
    }
}

// A bad tender does not stop the payload from being printed; the other errors do.
bool showsMessage(const Record& r) {
    return r.error == RecordError::None || r.error == RecordError::BadTender;
}

std::string plural(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A message of a type or info that does not exist: its header fields, then its payload raw.
void appendUnknownKind(const Record& r, std::string& out) {
    out += "[type ";
    // The casts to uint64_t pick the overload: a plain int would be ambiguous between the signed
    // and unsigned appendDecimal.
    appendDecimal(uint64_t(static_cast<uint8_t>(r.header.type)), out);
    out += " info ";
    appendDecimal(uint64_t(r.header.info), out);
    if (r.header.verbose) {
        out += ", verbose, ";
        out += plural(r.header.argumentCount, "argument", "arguments");
    } else {
        out += ", non-verbose";
    }
    out += ']';
    if (!r.rest.empty()) {
        out += ' ';
        appendHex(r.rest, out, ' ');
    }
}

void appendForeign(const Record& r, Strings strings, std::string& out) {
    if (r.error == RecordError::UnknownKind) {
        appendUnknownKind(r, out);
        return;
    }
    // Non-verbose messages carry no argument descriptions, so beyond the leading id their payload
    // can only be shown as hex.
    if (!r.header.verbose) {
        const bool control = r.header.hasExtended && r.header.type == MessageType::Control;
        if (control) {
            static const char* const kControl[] = {"?", "request", "response", "time"};
            // Info 0 and values from 4 up both print "?", which keeps the index inside the table.
            out += r.header.info < 4 ? kControl[r.header.info] : "?";
            out += ' ';
        }
        if (r.rest.size() >= 4) {
            // Non-verbose payloads start with a message id; control messages with a service id.
            const auto* p = reinterpret_cast<const uint8_t*>(r.rest.data());
            // The id follows the byte order announced by the message's own header: bytes 01 00 00
            // 00 are 1 in little endian and 16777216 in big endian.
            const uint32_t id = r.header.bigEndian ? readBe32(p) : readLe32(p);
            char text[32];
            snprintf(text, sizeof text, control ? "[service 0x%02x]" : "[id %u]", id);
            out += text;
            if (r.rest.size() > 4) {
                out += ' ';
                appendHex(r.rest.substr(4), out, ' ');
            }
        } else {
            // Fewer than four bytes cannot hold an id, so they are dumped as they are.
            appendHex(r.rest, out, ' ');
        }
        return;
    }
    std::string argument;
    // `arguments` may be null, which the loop condition checks before it is dereferenced.
    for (size_t i = 0; r.arguments && i < r.argumentCount; ++i) {
        if (i)
            out += ' ';
        // Each argument is rendered into a reused buffer first, so that the chosen escaping
        // applies to its finished text.
        argument.clear();
        appendArgument((*r.arguments)[i], argument);
        appendString(argument, strings, out);
    }
    // Bytes that were not decoded as arguments follow in brackets; the blank before them is needed
    // only when arguments were printed.
    if (!r.rest.empty()) {
        out += r.argumentCount ? " [" : "[";
        appendHex(r.rest, out, ' ');
        out += ']';
    }
}

void appendAnnouncement(const Record& r, Strings strings, std::string& out) {
    out += "context ";
    appendString(r.announcedName, strings, out);
    out += " id ";
    appendString(r.announcedId, strings, out);
    char mask[16];
    snprintf(mask, sizeof mask, " mask 0x%04x", r.mask);
    out += mask;
    if (!r.definition.empty()) {
        out += " definition \"";
        appendString(r.definition, strings, out);
        out += '"';
    }
}

// The invalid-payload note, for text and JSON alike.
std::string invalidPayload(const Record& r) {
    // Dereferences `type`, so it may be called only for a record that has one. payloadValid turns
    // false only after a print through `type`, which keeps this rule.
    return "invalid " + r.type->name() + " data (" + std::to_string(r.payload.size()) + " bytes)";
}

// Gives the size of the payload as received, not of the text it would have produced.
std::string cutNote(const Record& r) {
    return "too large to show whole (" + plural(r.payload.size(), "byte", "bytes") + ")";
}

// The payload part, in either form of strings; protobuf records in text form.
Formatted appendPayload(const Record& r, Strings strings, std::string& out) {
    // Only the protobuf case changes these defaults; the other kinds always report a valid, uncut
    // payload.
    Formatted f;
    switch (r.kind) {
        case RecordKind::Text:
            appendString(r.text, strings, out);
            if (!r.note.empty()) {
                out += " [note: ";
                appendString(r.note, strings, out);
                out += ']';
            }
            break;
        case RecordKind::Announcement:
            appendAnnouncement(r, strings, out);
            break;
        case RecordKind::Fragment:
            out += "fragment ";
            appendDecimal(uint64_t(r.fragmentIndex), out);
            out += " of ";
            appendDecimal(uint64_t(r.fragmentCount), out);
            out += " of ";
            appendTypeName(r, out);
            break;
        case RecordKind::Protobuf: {
            appendTypeName(r, out);
            if (r.error == RecordError::UnknownType) {
                out += ", ";
                out += plural(r.payload.size(), "byte", "bytes");
                break;
            }
            // A record that was filtered out or has an error that hides the fields is left with
            // its type name alone.
            if (!showsMessage(r) || !r.type || r.filteredOut)
                break;
            // Taken before the brace is written, so that a failed print removes the brace along
            // with the partial fields.
            const size_t start = out.size();
            out += " {";
            PrintBounds bounds;
            bounds.maxOutput = kMaxPayloadOutput;
            // False means invalid bytes. A print that ran into the bound returns true with `cut`
            // set, so validity is tested first. After a cut the closing brace is left out and the
            // note ends the text.
            if (!r.type->appendText(r.payload, out, bounds)) {
                out.resize(start);
                f.payloadValid = false;
            } else if (bounds.cut) {
                f.cut = true;
                out += " ... [cut: ";
                out += cutNote(r);
                out += ']';
            } else {
                out += '}';
            }
            break;
        }
        case RecordKind::Foreign:
            appendForeign(r, strings, out);
            break;
    }
    return f;
}

// The storage time: a UTC date for a wall-clock time, in quotes for JSON; seconds otherwise.
void appendStorageTimeAs(const RecordHeader& h, std::string& out, bool quoted) {
    if (h.storageSeconds < kWallClockFrom) {
        // The modulo keeps the fraction from carrying into the seconds: 12 s and 345 us print as
        // 12.000345. The result is a bare number even when `quoted` is set, which JSON accepts.
        appendFixed(uint64_t(h.storageSeconds) * 1000000 + h.storageMicroseconds % 1000000, 6, out);
        return;
    }
    const time_t seconds = static_cast<time_t>(h.storageSeconds);
    struct tm utc;
    gmtime_r(&seconds, &utc);
    char text[96];
    // tm_year counts from 1900 and tm_mon from 0: kWallClockFrom itself gives 100 and 0 and prints
    // as 2000-01-01T00:00:00.000000Z.
    snprintf(text, sizeof text, "%s%04d-%02d-%02dT%02d:%02d:%02d.%06uZ%s", quoted ? "\"" : "",
             utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
             utc.tm_sec, static_cast<unsigned>(h.storageMicroseconds % 1000000),
             quoted ? "\"" : "");
    out += text;
}

void appendStorageTime(const RecordHeader& h, std::string& out) {
    appendStorageTimeAs(h, out, true);
}

void appendStorageDate(const RecordHeader& h, std::string& out) {
    appendStorageTimeAs(h, out, false);
}

}  // namespace

const char* levelName(int level) {
    return level >= 1 && level <= kMaxLevel ? kLevels[level] : nullptr;
}

// Matches whole words in lower case, so "warn" and "3" both give 3, while "Warn", "7" and "03"
// give 0.
int parseLevel(const std::string& text) {
    for (int level = 1; level <= kMaxLevel; ++level)
        if (text == kLevels[level])
            return level;
    // The '6' here has to move together with kMaxLevel.
    if (text.size() == 1 && text[0] >= '1' && text[0] <= '6')
        return text[0] - '0';
    return 0;
}

Formatted appendPayloadText(const Record& r, std::string& out) {
    return appendPayload(r, Strings::OneLine, out);
}

Formatted appendTextLine(const Record& r, std::string& out, TimeColumn time) {
    // A message without a storage header falls back to its timestamp even when storage times were
    // asked for.
    if (time == TimeColumn::Storage && r.header.hasStorageTime)
        appendStorageDate(r.header, out);
    else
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
    // Level and type come from the extended header; without one the column holds "-".
    out += r.header.hasExtended ? typeWord(r.header) : "-";
    out += ' ';
    if (r.threadName) {
        out += '[';
        appendOneLine(*r.threadName, out);
        out += "] ";
    }
    // An offset rather than a pointer, since appending may move the buffer. It counts from the
    // start of `out`, which may already hold earlier lines.
    const size_t begin = out.size();
    Formatted f = appendPayload(r, Strings::OneLine, out);
    f.payloadBegin = begin;
    // Taken before the error notes are added, so they lie outside the payload range; a cut note
    // lies inside it.
    f.payloadEnd = out.size();
    // An unknown type or kind already shows in the payload part, so it gets no error note of its
    // own.
    if (r.error != RecordError::None && r.error != RecordError::UnknownType &&
        r.error != RecordError::UnknownKind) {
        out += " [error: ";
        appendOneLine(r.errorText, out);
        out += ']';
    }
    // Can follow the note above: a record with a bad tender and an invalid payload carries both.
    if (!f.payloadValid) {
        out += " [error: ";
        out += invalidPayload(r);
        out += ']';
    }
    out += '\n';
    return f;
}

Formatted appendJsonLine(const Record& r, std::string& out, const Source& source) {
    Formatted f;
    const RecordHeader& h = r.header;
    out += "{\"time\":";
    appendTime(h, out, "0");
    out += ",\"ecu\":";
    appendJsonString(h.ecu.view(), out);
    out += ",\"app\":";
    appendJsonString(h.app.view(), out);
    out += ",\"context\":";
    // Falls back to the id when no name is known, so the key is present in each object; context_id
    // always carries the id itself.
    appendJsonString(r.contextName ? std::string_view(*r.contextName) : h.contextId.view(), out);
    out += ",\"context_id\":";
    appendJsonString(h.contextId.view(), out);
    if (const char* level = levelName(h.level())) {
        out += ",\"level\":\"";
        out += level;
        out += '"';
    }
    // Log messages are recognised by their level and get no type key, unless their info is
    // unknown.
    if (h.hasExtended && (h.type != MessageType::Log || r.error == RecordError::UnknownKind)) {
        out += ",\"type\":";
        if (const char* name = typeName(h.type)) {
            out += '"';
            out += name;
            out += '"';
        } else if (h.type == MessageType::Log) {
            // typeName returns null for log messages, so their word is supplied here. Other types
            // without a name give their number in quotes, which keeps the value a string.
            out += "\"log\"";
        } else {
            out += '"';
            appendDecimal(uint64_t(static_cast<uint8_t>(h.type)), out);
            out += '"';
        }
        if (r.error == RecordError::UnknownKind) {
            out += ",\"info\":";
            appendDecimal(uint64_t(h.info), out);
        }
    }
    if (r.threadName) {
        out += ",\"thread\":";
        appendJsonString(*r.threadName, out);
    }
    // A copy, because printing the payload may add to it; that is also why the error key comes
    // after the payload. Several errors are joined by "; ".
    std::string error = r.errorText;
    auto addError = [&error](const std::string& text) {
        error += (error.empty() ? "" : "; ") + text;
    };
    switch (r.kind) {
        case RecordKind::Text:
            out += ",\"text\":";
            appendJsonString(r.text, out);
            if (!r.note.empty()) {
                out += ",\"note\":";
                appendJsonString(r.note, out);
            }
            break;
        case RecordKind::Protobuf: {
            out += ",\"message\":";
            if (r.type) {
                appendJsonString(r.type->name(), out);
            } else {
                char id[16];
                snprintf(id, sizeof id, "\"0x%08x\"", r.messageId);
                out += id;
            }
            if (r.filteredOut)
                break;
            if (r.error == RecordError::UnknownType) {
                // Base64 takes four bytes for three.
                if (r.payload.size() / 3 * 4 > kMaxPayloadOutput) {
                    // Checked before encoding, so that nothing large is built in vain: 3145728
                    // bytes come to exactly the 4194304 allowed and are still written.
                    f.cut = true;
                    addError("bytes left out: " + cutNote(r));
                    break;
                }
                out += ",\"bytes\":\"";
                appendBase64(r.payload, out);
                out += '"';
                break;
            }
            if (!r.type || !showsMessage(r))
                break;
            // Taken before the key, so that dropping the fields leaves the object well formed.
            const size_t start = out.size();
            out += ",\"fields\":";
            PrintBounds bounds;
            bounds.maxOutput = kMaxPayloadOutput;
            if (!r.type->appendJson(r.payload, out, bounds)) {
                out.resize(start);
                f.payloadValid = false;
                addError(invalidPayload(r));
            } else if (bounds.cut) {
                // A JSON object cannot be cut: the fields are left out.
                out.resize(start);
                f.cut = true;
                addError("fields left out: " + cutNote(r));
            }
            break;
        }
        // Announcements, fragments and foreign messages are put together raw in a scratch string
        // and escaped once. The returned Formatted can be ignored, since these kinds leave it at
        // its defaults.
        default: {
            std::string text;
            appendPayload(r, Strings::Raw, text);
            out += ",\"text\":";
            appendJsonString(text, out);
            break;
        }
    }
    if (!error.empty()) {
        out += ",\"error\":";
        appendJsonString(error, out);
    }
    if (h.hasStorageTime) {
        out += ",\"storage_time\":";
        appendStorageTime(h, out);
    }
    out += ",\"counter\":";
    appendDecimal(uint64_t(h.counter), out);
    if (r.tender.valid && r.tender.hasProcessId) {
        out += ",\"pid\":";
        appendDecimal(uint64_t(r.tender.processId), out);
    }
    if (r.tender.valid && r.tender.hasThreadId) {
        out += ",\"tid\":";
        appendDecimal(uint64_t(r.tender.threadId), out);
    }
    if (!source.file.empty()) {
        out += ",\"file\":";
        appendJsonString(source.file, out);
    }
    // Written unconditionally and last, so the object needs no check for a trailing comma.
    out += ",\"offset\":";
    appendDecimal(h.offset, out);
    out += "}\n";
    return f;
}

}  // namespace qel::tools::dltdecode
