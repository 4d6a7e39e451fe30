#pragma once

#include <stddef.h>

#include <memory>
#include <string>
#include <vector>

#include "dltdecode/TypeRegistry.h"

namespace qel::tools::dltdecode {

// Application message types from descriptor sets written by `protoc --descriptor_set_out`,
// decoded dynamically with the full protobuf runtime. Each message type (nested ones too) is
// registered under the lookup2 hash of its full name, as writers identify it.
class DescriptorTypes {
public:
    DescriptorTypes();
    ~DescriptorTypes();
    DescriptorTypes(const DescriptorTypes&) = delete;
    DescriptorTypes& operator=(const DescriptorTypes&) = delete;

    // Reads one descriptor set; false with the reason when it cannot be read or is no set.
    bool addFile(const std::string& path, std::string& error);
    // Builds the files of all sets read and registers their message types; files that cannot
    // be built (an import that no set holds) and types whose id another type has are reported
    // in `warnings`. Returns the number of types registered.
    size_t registerTypes(TypeRegistry& registry, std::vector<std::string>& warnings);

private:
    struct State;
    std::shared_ptr<State> m_State;  // shared with the decoders it hands out
};

}  // namespace qel::tools::dltdecode
