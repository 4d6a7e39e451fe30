/*
 * Collects the arguments of a verbose message and writes them after the extended header. The add
 * methods go through append(), which keeps the argument count in step with the list. size() and
 * write() both rely on the arguments' views, so the size can be known before writing.
 */
#include "log/dlt/ExtendedHeader.h"

#include <boost/make_shared.hpp>

#include "log/dlt/Encoding.h"
#include "log/dlt/Record.h"

namespace qel::base::log::dlt {

void ExtendedHeader::setMessageInfo(int level) {
    // Level 4 on the initial 0x01 gives 0x41; the verbose bit survives.
    m_MessageInfo = withLevel(m_MessageInfo, level);
}

void ExtendedHeader::append(StaticArgument argument) {
    m_Arguments.push_back(boost::make_shared<StaticArgument>(std::move(argument)));
    ++m_ArgumentCount;
}

void ExtendedHeader::addInt32(int32_t value) {
    append(StaticArgument::signed32(value));
}

void ExtendedHeader::addString(const std::string& text) {
    append(StaticArgument::string(text));
}

void ExtendedHeader::addRaw(const std::string& bytes) {
    append(StaticArgument::raw(bytes));
}

void ExtendedHeader::addTender(const DltTender& tender) {
    // The same encoder as the record composer, so both carry the same tender bytes.
    const size_t pairSize = tenderPairSize(tender);
    // Returning before the first append keeps the pair whole: either both arguments are added or
    // neither.
    if (pairSize == 0)
        return;
    std::vector<unsigned char> pair(pairSize);
    if (raw::tenderPair(pair.data(), tender, pairSize) == nullptr)
        return;
    // The encoded pair starts with 14 bytes of type infos, id and length. They are skipped because
    // the arguments write their own, so a 17-byte pair leaves 3 tender bytes.
    const size_t header = kNumberArgumentSize + kDataArgumentHeaderSize;
    append(StaticArgument::unsigned32(tenderTypeId()));
    append(StaticArgument(kTypeRaw, std::vector<unsigned char>(pair.begin() + header, pair.end())));
}

void ExtendedHeader::write(ByteStream& out) const {
    // A failed claim does not stop the loop below, so with a fixed buffer the caller must check
    // overflowed() before using the bytes.
    if (unsigned char* at = out.claim(kExtendedHeaderSize))
        raw::extendedHeader(at, m_MessageInfo, m_ArgumentCount, m_ApplicationId, m_ContextId);
    for (const auto& argument : m_Arguments)
        argument->write(out);
}

size_t ExtendedHeader::size() const {
    size_t size = kExtendedHeaderSize;
    for (const auto& argument : m_Arguments)
        size += argument->view().size();
    return size;
}

}  // namespace qel::base::log::dlt
