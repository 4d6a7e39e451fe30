/*
 * Manages the storage behind claim(), growing a vector or marking a fixed buffer as overflowed.
 */
#include "log/dlt/ByteStream.h"

namespace qel::base::log::dlt {

namespace {
constexpr size_t kInitialVectorCapacity = 256;
}

ByteStream::ByteStream(std::vector<unsigned char>& storage)
    : m_Data(nullptr), m_Size(0), m_Capacity(0), m_Vector(&storage), m_Overflowed(false) {
    // Sized to full capacity because writes go through m_Data and must stay within the vector's
    // size; the destructor trims it.
    storage.resize(storage.capacity() > kInitialVectorCapacity ? storage.capacity()
                                                               : kInitialVectorCapacity);
    m_Data = storage.data();
    m_Capacity = storage.size();
}

ByteStream::~ByteStream() {
    if (m_Vector != nullptr)
        m_Vector->resize(m_Size);
}

bool ByteStream::grow(size_t count) {
    if (m_Vector == nullptr) {
        m_Overflowed = true;
        return false;
    }
    // From 256 bytes with 250 used, claiming 10 gives 512 and claiming 600 gives 850. Resizing may
    // move the data, invalidating pointers claimed earlier.
    size_t capacity = m_Capacity * 2;
    if (capacity < m_Size + count)
        capacity = m_Size + count;
    m_Vector->resize(capacity);
    m_Data = m_Vector->data();
    m_Capacity = capacity;
    return true;
}

}  // namespace qel::base::log::dlt
