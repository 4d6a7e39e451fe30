#pragma once

#include <stdint.h>

#include <vector>

#include "dltdecode/Protobuf.h"

namespace qel::tools::dltdecode {

// The logging library's own message types, transcribed from its .proto files: the tender
// ("NDltTender.DltTender"), KPI batches ("NPerfLog.*"), thread names
// ("NThreadName.ThreadName") and allocation statistics ("NAllocStatisticLog.*").
const std::vector<const MessageSchema*>& builtinSchemas();

// Ids (lookup2 of the type names) the decoder itself acts on.
extern const uint32_t kTenderTypeId;
extern const uint32_t kThreadNameTypeId;

}  // namespace qel::tools::dltdecode
