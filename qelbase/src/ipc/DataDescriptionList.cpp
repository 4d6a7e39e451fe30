/*
 * A copyable list of data descriptions, held in a vector behind a unique pointer. The constructors
 * here allocate that vector, so the other methods use it without a null check.
 */
#include <qel/base/ipc/DataDescriptionList.h>

#include <qel/base/log/LogAssertions.h>

namespace qel::base::ipc {

DataDescriptionList::DataDescriptionList()
    : m_DataDescription(std::make_unique<std::vector<IPC::DataDescription>>()) {}

// Copies the vector itself, not the pointer, so the two lists change independently.
DataDescriptionList::DataDescriptionList(const DataDescriptionList& other)
    : m_DataDescription(
          std::make_unique<std::vector<IPC::DataDescription>>(*other.m_DataDescription)) {}

DataDescriptionList& DataDescriptionList::operator=(const DataDescriptionList& other) {
    // Assigns into the vector already owned; the pointer stays the same, but references to old
    // elements must not be relied on.
    if (this != &other)
        *m_DataDescription = *other.m_DataDescription;
    return *this;
}

DataDescriptionList::~DataDescriptionList() = default;

// Just the type is set; other fields of the description stay unset.
void DataDescriptionList::add(IPC::DataDescription_Type type) {
    IPC::DataDescription description;
    description.set_type(type);
    m_DataDescription->push_back(description);
}

void DataDescriptionList::add(const IPC::DataDescription& description) {
    m_DataDescription->push_back(description);
}

size_t DataDescriptionList::size() const {
    return m_DataDescription->size();
}

bool DataDescriptionList::empty() const {
    return m_DataDescription->empty();
}

const IPC::DataDescription& DataDescriptionList::operator[](size_t i) const {
    // Precondition: i is below size(), as the vector's own operator[] does no check.
    QEL_ASSERT(i < m_DataDescription->size());
    return (*m_DataDescription)[i];
}

IPC::DataDescription& DataDescriptionList::operator[](size_t i) {
    QEL_ASSERT(i < m_DataDescription->size());
    return (*m_DataDescription)[i];
}

}  // namespace qel::base::ipc
