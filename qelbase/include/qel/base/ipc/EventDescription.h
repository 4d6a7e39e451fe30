#pragma once

#include <stdint.h>

#include <string>

#include <qel/base/basics/Export.h>
#include <qel/base/ipc/DataDescriptionList.h>

namespace qel::base::ipc {

// One event of an interface: its name, its identifier on the wire and the types of its data.
struct QEL_EXPORT EventDescription {
    EventDescription(const std::string& name, uint32_t id);

    // Appends a description with only its type set.
    EventDescription& addData(IPC::DataDescription_Type type);

    std::string name;
    uint32_t id;
    DataDescriptionList data;
};

}  // namespace qel::base::ipc
