#pragma once

#include <string>

#include <dlt/dlt_user.h>
#include <boost/shared_ptr.hpp>

#include <qel/base/basics/Export.h>

namespace qel::base::log {

// Who logs: one per context, shared by the context and every message-logger call.
class QEL_EXPORT Anchor {
public:
    Anchor() = default;
    Anchor(const std::string& name, const std::string& id) : m_Name(name), m_Id(id) {}

    std::string m_Name;  // full context name
    std::string m_Id;    // DLT context id, at most four characters
    // The DLT user library's context, attached when that back end registers the context.
    boost::shared_ptr<DltContext> m_DltContext;
};

}  // namespace qel::base::log
