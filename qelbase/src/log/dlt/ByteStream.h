#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace qel::base::log::dlt {

// The byte sink every DLT writer of the library encodes into. It writes either into a fixed
// buffer supplied by the caller (bytes that do not fit are dropped and overflowed() turns true,
// so the caller can refuse the whole message), or into a vector that grows as needed and keeps
// its capacity between messages (no allocation once it is large enough).
class ByteStream {
public:
    ByteStream(unsigned char* buffer, size_t capacity)
        : m_Data(buffer), m_Size(0), m_Capacity(capacity), m_Vector(nullptr), m_Overflowed(false) {}
    // Writes from the start of `storage`; on destruction the vector's size is the byte count.
    explicit ByteStream(std::vector<unsigned char>& storage);
    ~ByteStream();

    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;

    unsigned char* data() { return m_Data; }
    const unsigned char* data() const { return m_Data; }
    size_t size() const { return m_Size; }
    // True once a write did not fit into a fixed buffer; the stream content is then incomplete.
    bool overflowed() const { return m_Overflowed; }

    // Room for `count` bytes at the current position, advanced past them; null on overflow.
    unsigned char* claim(size_t count) {
        if (count > m_Capacity - m_Size && !grow(count))
            return nullptr;
        unsigned char* at = m_Data + m_Size;
        m_Size += count;
        return at;
    }

private:
    bool grow(size_t count);

    unsigned char* m_Data;
    size_t m_Size;
    size_t m_Capacity;
    std::vector<unsigned char>* m_Vector;
    bool m_Overflowed;
};

}  // namespace qel::base::log::dlt
