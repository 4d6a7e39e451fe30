#pragma once

#include <stdint.h>

#include <string>

#include <qel/base/basics/Export.h>
#include <qel/base/ipc/DataDescriptionList.h>

namespace qel::base::ipc {

// One request of an interface: its name, its identifier on the wire and the types of its
// parameters and results.
//
//     RequestDescription log("LogMessage", 0);
//     log.addParameter(IPC::DataDescription::TYPE_BYTES);
//     description.addRequest(log);
struct QEL_EXPORT RequestDescription {
    RequestDescription(const std::string& name, uint32_t id);

    // Each appends a description with only its type set.
    RequestDescription& addParameter(IPC::DataDescription_Type type);
    RequestDescription& addResult(IPC::DataDescription_Type type);

    std::string name;
    uint32_t id;
    DataDescriptionList parameters;
    DataDescriptionList results;
};

}  // namespace qel::base::ipc
