#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

#include <qel/base/basics/Export.h>

namespace qel::base::log {

// The DLT user library's per-context data, attached by the back end that registers contexts
// with that library. Opaque here, so that applications do not see the library's headers; a
// shared pointer of any element type has the same layout.
struct DltLibraryContext;

// Who logs: one per context, shared by the context and every message-logger call.
class QEL_EXPORT Anchor {
public:
    Anchor() = default;
    Anchor(const std::string& name, const std::string& id) : m_Name(name), m_Id(id) {}

    std::string m_Name;  // full context name
    std::string m_Id;    // DLT context id, at most four characters
    boost::shared_ptr<DltLibraryContext> m_DltContext;
};

}  // namespace qel::base::log
