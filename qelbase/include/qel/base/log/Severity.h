#pragma once

namespace qel::base::log {

// Severity of a record: the DLT log levels, used unchanged on the wire (MTIN) and towards the
// DLT user library. NONE marks a buffered call without severity.
enum class EMessageLogInfo : int {
    NONE = -1,
    FATAL = 1,
    ERROR = 2,
    WARN = 3,
    INFO = 4,
    DEBUG = 5,
    VERBOSE = 6,
};

// min(level, WARN) in DLT numbering: FATAL and ERROR stay, everything else becomes WARN.
inline EMessageLogInfo lowerToWarn(EMessageLogInfo level) {
    return static_cast<int>(level) < static_cast<int>(EMessageLogInfo::WARN)
               ? level
               : EMessageLogInfo::WARN;
}

}  // namespace qel::base::log
