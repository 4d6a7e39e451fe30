/*
 * Lets malloc_info write its XML report into a memory stream, parses the text with TinyXML and
 * adds up the wanted sizes while a visitor walks the tree. The sums are built in a local struct
 * and copied out only after the text has parsed, so the caller's totals stay unchanged on failure.
 */
#include "memory/MallocInfo.h"

#include <malloc.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <tinyxml.h>

namespace qel::base::memory::detail {

namespace {

// Strict decimal: anything but digits (or an overflow) counts as no size.
bool parseDecimal(const char* text, std::uint64_t& value) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    std::uint64_t result = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return false;
        }
        // Both steps are checked: 18446744073709551615 still fits, while with a last digit of 6
        // the addition overflows and the text is refused. The output is written only on success.
        if (__builtin_mul_overflow(result, 10u, &result) ||
            __builtin_add_overflow(result, static_cast<unsigned>(*c - '0'), &result)) {
            return false;
        }
    }
    value = result;
    return true;
}

class SystemTotalsVisitor : public TiXmlVisitor {
public:
    explicit SystemTotalsVisitor(MallocInfoTotals& totals) : m_Totals(totals) {}

    bool VisitEnter(const TiXmlElement& element, const TiXmlAttribute* first) override {
        // Elements that do not count also return true, as false would make TinyXML skip their
        // children.
        if (std::strcmp(element.Value(), "system") != 0 || !parentIsMalloc(element)) {
            return true;
        }
        // Attributes are matched by position: type must come first and size second. An element
        // with type "current" and size "4096" adds 4096 to current; with the two swapped it adds
        // nothing.
        if (first == nullptr || std::strcmp(first->Name(), "type") != 0) {
            return true;
        }
        const TiXmlAttribute* size = first->Next();
        std::uint64_t value = 0;
        if (size == nullptr || std::strcmp(size->Name(), "size") != 0 ||
            !parseDecimal(size->Value(), value)) {
            return true;
        }
        if (std::strcmp(first->Value(), "current") == 0) {
            m_Totals.current += value;
        } else if (std::strcmp(first->Value(), "max") == 0) {
            m_Totals.max += value;
        }
        return true;
    }

private:
    static bool parentIsMalloc(const TiXmlElement& element) {
        const TiXmlNode* parent = element.Parent();
        // The parent of the root element is the document, which is not an element, so a system
        // element at the root is not counted.
        return parent != nullptr && parent->ToElement() != nullptr &&
               std::strcmp(parent->Value(), "malloc") == 0;
    }

    MallocInfoTotals& m_Totals;
};

}  // namespace

bool parseMallocInfo(const char* xml, MallocInfoTotals& totals) {
    TiXmlDocument document;
    document.Parse(xml);
    if (document.Error()) {
        return false;
    }
    MallocInfoTotals sums;
    SystemTotalsVisitor visitor(sums);
    document.Accept(&visitor);
    totals = sums;
    return true;
}

bool readMallocInfo(MallocInfoTotals& totals) {
    char* text = nullptr;
    std::size_t length = 0;
    FILE* stream = open_memstream(&text, &length);
    if (stream == nullptr) {
        return false;
    }
    bool parsed = false;
    // The flush must come before text and length are read: a memory stream brings both up to date
    // only on flush or close.
    if (malloc_info(0, stream) == 0 && std::fflush(stream) == 0 && length > 0) {
        parsed = parseMallocInfo(text, totals);
    }
    std::fclose(stream);
    // The stream's buffer comes from malloc and belongs to the caller once the stream is closed.
    std::free(text);
    return parsed;
}

}  // namespace qel::base::memory::detail
