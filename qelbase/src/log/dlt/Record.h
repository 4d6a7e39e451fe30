#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include <qel/base/log/Anchor.h>
#include <qel/base/log/IMessageLogger.h>
#include <qel/base/log/ProcessState.h>
#include "log/dlt/Encoding.h"

namespace qel::base::log::dlt {

// One verbose argument over bytes that the caller keeps alive for the record: a 32-bit number,
// or a string or raw argument, optionally followed by a second run of bytes (the marker of a
// cut text).
struct ArgumentView {
    uint32_t typeInfo;
    uint32_t number;
    const char* data;
    size_t length;
    const char* tail;
    size_t tailLength;

    static ArgumentView text(const std::string& s) {
        return {kTypeString, 0, s.data(), s.size(), nullptr, 0};
    }
    static ArgumentView raw(const std::string& s) {
        return {kTypeRaw, 0, s.data(), s.size(), nullptr, 0};
    }
    static ArgumentView signed32(int32_t value) {
        return {kTypeSigned32, static_cast<uint32_t>(value), nullptr, 0, nullptr, 0};
    }

    bool isNumber() const { return typeInfo == kTypeSigned32 || typeInfo == kTypeUnsigned32; }
    size_t size() const {
        return isNumber() ? kNumberArgumentSize : dataArgumentSize(length + tailLength);
    }
    unsigned char* write(unsigned char* at) const {
        return isNumber() ? raw::numberArgument(at, typeInfo, number)
                          : raw::dataArgument(at, typeInfo, data, length, tail, tailLength);
    }
};

// The composer of every DLT record the library writes: text, binary and announcement, with the
// argument lists the DLT readers expect and the tender pair last. The size is known first, then
// the record is written into one buffer the caller provides, without allocating:
//
//     dlt::Record record = dlt::Record::text(anchor->m_Id, level, timestamp, text, note, tender);
//     unsigned char* at = buffer(record.pieceSize());
//     record.writePiece(at);          // from the ECU id on: a content piece for the queue
//     record.writeMessage(at, mcnt);  // or with HTYP, MCNT and LEN in front (messageSize())
//
// The stream path hands pieces to the content queue (its streams add HTYP, MCNT and LEN); the
// daemon logger writes whole messages behind its user header. The ECU and application ids are
// the process-wide ones at the time of writing. A record refers to the strings and the tender
// it was made from and must not outlive them.
class Record {
public:
    static constexpr size_t kMaxArguments = 4;

    // String text, string note only when the note is not empty.
    static Record text(const std::string& contextId, EMessageLogInfo level, uint32_t timestamp,
                       const std::string& text, const std::string& note, const DltTender& tender);
    // Signed BINARY_MESSAGE_TAG, signed messageId, raw data.
    static Record binary(const std::string& contextId, EMessageLogInfo level, uint32_t timestamp,
                         uint32_t messageId, const std::string& data, const DltTender& tender);
    // Context id "CTXT" at INFO: string name, string id, signed mask, string definition.
    static Record announcement(const Anchor& anchor, unsigned short mask,
                               const std::string& definition, uint32_t timestamp,
                               const DltTender& tender);

    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    // Bytes from the ECU id to the end of the payload.
    size_t pieceSize() const {
        return kEcuAndTimestampSize + kExtendedHeaderSize + m_ArgumentsSize + m_TenderSize;
    }
    // Bytes from HTYP to the end of the payload: what LEN counts.
    size_t messageSize() const { return kFramePrefixSize + pieceSize(); }

    // Cuts the text of a text record so that the piece takes at most `maxPieceSize` bytes: at a
    // UTF-8 character boundary and marked "...size error:<original length>", as the printf forms
    // mark their cut. False when even the cut text does not fit or this is not a text record.
    bool cutText(size_t maxPieceSize);

    // Writes pieceSize() bytes at `at`. False when the tender could not be serialized after all:
    // the record then leaves out the tender pair and must be written again (its size changed).
    bool writePiece(unsigned char* at);
    // HTYP, MCNT and LEN in front of the piece: messageSize() bytes at `at`; false as above.
    bool writeMessage(unsigned char* at, uint8_t counter);

private:
    // One constructor per kind, so that the factories return without a copy.
    Record(const std::string& contextId, EMessageLogInfo level, uint32_t timestamp,
           const std::string& text, const std::string& note, const DltTender& tender);
    Record(const std::string& contextId, EMessageLogInfo level, uint32_t timestamp,
           uint32_t messageId, const std::string& data, const DltTender& tender);
    Record(const Anchor& anchor, unsigned short mask, const std::string& definition,
           uint32_t timestamp, const DltTender& tender);
    void init(const std::string& contextId, EMessageLogInfo level, uint32_t timestamp,
              const DltTender& tender);
    void add(const ArgumentView& argument) {
        m_Arguments[m_Count++] = argument;
        m_ArgumentsSize += argument.size();
    }

    const std::string* m_ContextId;
    int m_Level;
    uint32_t m_Timestamp;
    const DltTender* m_Tender;
    size_t m_TenderSize;
    size_t m_Count;
    size_t m_ArgumentsSize;
    bool m_IsText;
    ArgumentView m_Arguments[kMaxArguments];
    char m_Marker[32];
};

inline void Record::init(const std::string& contextId, EMessageLogInfo level, uint32_t timestamp,
                         const DltTender& tender) {
    m_ContextId = &contextId;
    m_Level = static_cast<int>(level);
    m_Timestamp = timestamp;
    m_Tender = &tender;
    m_TenderSize = tenderPairSize(tender);
    m_Count = 0;
    m_ArgumentsSize = 0;
    m_IsText = false;
}

inline Record::Record(const std::string& contextId, EMessageLogInfo level, uint32_t timestamp,
                      const std::string& text, const std::string& note, const DltTender& tender) {
    init(contextId, level, timestamp, tender);
    m_IsText = true;
    add(ArgumentView::text(text));
    if (!note.empty())
        add(ArgumentView::text(note));
}

inline Record::Record(const std::string& contextId, EMessageLogInfo level, uint32_t timestamp,
                      uint32_t messageId, const std::string& data, const DltTender& tender) {
    init(contextId, level, timestamp, tender);
    add(ArgumentView::signed32(BINARY_MESSAGE_TAG));
    add(ArgumentView::signed32(static_cast<int32_t>(messageId)));
    add(ArgumentView::raw(data));
}

inline Record Record::text(const std::string& contextId, EMessageLogInfo level, uint32_t timestamp,
                           const std::string& text, const std::string& note,
                           const DltTender& tender) {
    return Record(contextId, level, timestamp, text, note, tender);
}

inline Record Record::binary(const std::string& contextId, EMessageLogInfo level,
                             uint32_t timestamp, uint32_t messageId, const std::string& data,
                             const DltTender& tender) {
    return Record(contextId, level, timestamp, messageId, data, tender);
}

inline bool Record::writePiece(unsigned char* at) {
    const size_t noar = m_Count + (m_TenderSize != 0 ? 2 : 0);
    at = raw::bigEndian32(raw::id(at, state::ecuId()), m_Timestamp);
    at = raw::extendedHeader(at, withLevel(kMsinVerbose, m_Level), static_cast<uint8_t>(noar),
                             state::applicationId(), *m_ContextId);
    for (size_t i = 0; i < m_Count; ++i)
        at = m_Arguments[i].write(at);
    if (m_TenderSize == 0 || raw::tenderPair(at, *m_Tender, m_TenderSize) != nullptr)
        return true;
    m_TenderSize = 0;
    return false;
}

inline bool Record::writeMessage(unsigned char* at, uint8_t counter) {
    raw::framePrefix(at, kHtypVerboseLog, counter, static_cast<uint16_t>(messageSize()));
    return writePiece(at + kFramePrefixSize);
}

}  // namespace qel::base::log::dlt
