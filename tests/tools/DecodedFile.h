/*
 * Decodes a whole byte string inside the constructor and leaves the results in two public lists.
 * The object is its own callback target: the splitter reports to onMessage() or onProblem(),
 * onMessage() passes the message to the decoder, and the decoder reports to onRecord(), which
 * copies what the tests compare.
 */
#pragma once

// What the decoding library makes of a whole input, for the round-trip tests: one copy per
// record (fragments left out), and the problems found between messages.
#include <memory>
#include <string>
#include <vector>

#include "dltdecode/Decoder.h"
#include "dltdecode/Format.h"
#include "dltdecode/StreamSplitter.h"

namespace qel::test {

// Holds copies of the strings, so it stays valid after the callback that delivered the record has
// returned.
struct DecodedRecord {
    tools::dltdecode::RecordKind kind;
    tools::dltdecode::RecordError error;
    std::string errorText;
    std::string context;  // full name, or the id when unknown
    std::string thread;
    int level = 0;
    std::string text, note;
    std::string message;  // protobuf type name
    std::string payload;  // protobuf: the whole serialized message; others: the payload text
    std::string line;     // the text line without its time column
    uint32_t fragments = 0;
    bool compressed = false;
};

// The lists and the decoder are initialised before the constructor body starts feeding, so the
// callbacks can use them. Overrides in a further derived class would not be reached from there.
class DecodedFile : public tools::dltdecode::MessageHandler, public tools::dltdecode::RecordSink {
public:
    explicit DecodedFile(const std::string& bytes)
        : m_Decoder(std::make_shared<tools::dltdecode::TypeRegistry>(
              tools::dltdecode::TypeRegistry::withBuiltinTypes())) {
        using tools::dltdecode::StreamSplitter;
        // Input that begins with the four bytes of a storage header is read as a stored file,
        // anything else as a bare stream. Input shorter than four bytes, even empty, compares
        // unequal and counts as a stream.
        StreamSplitter splitter(bytes.compare(0, 4, "DLT\x01") == 0
                                    ? StreamSplitter::Framing::Storage
                                    : StreamSplitter::Framing::Stream);
        splitter.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), *this);
        splitter.finish(*this);
        // Comes last, because finish() is also given the handler and may still deliver messages to
        // the decoder.
        m_Decoder.expireAll(*this, "input ended");
    }

    std::vector<DecodedRecord> records;
    std::vector<tools::dltdecode::StreamProblem> problems;

    // Records of one context.
    std::vector<DecodedRecord> of(const std::string& context) const {
        // Keeps the input order. Records whose context name is unknown are found by their id.
        std::vector<DecodedRecord> out;
        for (const auto& r : records)
            if (r.context == context)
                out.push_back(r);
        return out;
    }

    void onMessage(const tools::dltdecode::RawMessage& message) override {
        m_Decoder.decode(message, *this);
    }
    void onProblem(const tools::dltdecode::StreamProblem& problem) override {
        problems.push_back(problem);
    }
    void onRecord(const tools::dltdecode::Record& r) override {
        using namespace tools::dltdecode;
        // Only fragments without an error are dropped; a faulty one stays visible to the tests.
        if (r.kind == RecordKind::Fragment && r.error == RecordError::None)
            return;
        DecodedRecord d;
        d.kind = r.kind;
        d.error = r.error;
        d.errorText = r.errorText;
        d.context = r.contextName ? *r.contextName : std::string(r.header.contextId.view());
        if (r.threadName)
            d.thread = *r.threadName;
        d.level = r.header.level();
        d.text = r.text;
        d.note = r.note;
        if (r.type)
            d.message = r.type->name();
        d.fragments = r.fragmentCount;
        d.compressed = r.compressed;
        if (r.kind == RecordKind::Protobuf)
            d.payload = r.payload;
        else
            appendPayloadText(r, d.payload);
        std::string line;
        appendTextLine(r, line);
        // Drops the last character of the line, which must not be empty here.
        line.pop_back();
        // Cuts through the first space, so "12.5 QEL text" becomes "QEL text". Without a space,
        // npos + 1 wraps to 0 and the whole line is kept.
        d.line = line.substr(line.find(' ') + 1);
        records.push_back(d);
    }

private:
    tools::dltdecode::Decoder m_Decoder;
};

}  // namespace qel::test
