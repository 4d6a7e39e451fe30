/*
 * Builds the announcement record and shortens oversized text records; a cut only changes the
 * argument views and the size total, so it has to come before the caller sizes its buffer and
 * writes.
 */
#include "log/dlt/Record.h"

#include <stdio.h>

#include "strings/Utf8Cut.h"

namespace qel::base::log::dlt {

namespace {

// init() keeps only the address of the context id, so the string must outlive every record, hence
// the static.
const std::string& announcementContextId() {
    static const std::string id(kAnnouncementContextId);
    return id;
}

}  // namespace

Record::Record(const Anchor& anchor, unsigned short mask, const std::string& definition,
               uint32_t timestamp, const DltTender& tender) {
    // These four arguments fill m_Arguments (kMaxArguments is 4), and add() does not check the
    // bound.
    init(announcementContextId(), EMessageLogInfo::INFO, timestamp, tender);
    add(ArgumentView::text(anchor.m_Name));
    add(ArgumentView::text(anchor.m_Id));
    add(ArgumentView::signed32(static_cast<int32_t>(mask)));
    add(ArgumentView::text(definition));
}

Record Record::announcement(const Anchor& anchor, unsigned short mask,
                            const std::string& definition, uint32_t timestamp,
                            const DltTender& tender) {
    return Record(anchor, mask, definition, timestamp, tender);
}

bool Record::cutText(size_t maxPieceSize) {
    if (pieceSize() <= maxPieceSize)
        return true;
    if (!m_IsText)
        return false;
    ArgumentView& text = m_Arguments[0];
    const size_t others = pieceSize() - text.size();
    // Formatted before the cut, while text.length is still the original: 5000 gives an 18-byte
    // marker.
    const int marker = snprintf(m_Marker, sizeof m_Marker, "...size error:%zu", text.length);
    if (marker <= 0 ||
        others + kDataArgumentHeaderSize + static_cast<size_t>(marker) > maxPieceSize)
        return false;
    // Cannot wrap below zero after the check above; at 0 only the marker remains.
    const size_t room = maxPieceSize - others - kDataArgumentHeaderSize - marker;
    // The old size is taken out before the view changes and the new one added after, so
    // pieceSize() matches what is written.
    m_ArgumentsSize -= text.size();
    text.length = strings::utf8CutLength(text.data, text.length, room);
    text.tail = m_Marker;
    text.tailLength = static_cast<size_t>(marker);
    m_ArgumentsSize += text.size();
    return true;
}

}  // namespace qel::base::log::dlt
