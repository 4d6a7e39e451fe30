#pragma once

#include <stddef.h>

#include <memory>
#include <vector>

#include <qel/base/basics/Export.h>
#include <qel/base/ipc/IPC.pb.h>

namespace qel::base::ipc {

// The descriptions of the parameters, results or data of one request or event, in order.
// Copies are deep.
class QEL_EXPORT DataDescriptionList {
public:
    DataDescriptionList();
    DataDescriptionList(const DataDescriptionList& other);
    DataDescriptionList& operator=(const DataDescriptionList& other);
    ~DataDescriptionList();

    // Appends a description with only its type set.
    void add(IPC::DataDescription_Type type);
    void add(const IPC::DataDescription& description);

    size_t size() const;
    bool empty() const;
    // Position i must exist (fatal assertion).
    const IPC::DataDescription& operator[](size_t i) const;
    IPC::DataDescription& operator[](size_t i);

private:
    std::unique_ptr<std::vector<IPC::DataDescription>> m_DataDescription;
};

}  // namespace qel::base::ipc
