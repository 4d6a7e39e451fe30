#pragma once

#include <stdint.h>

#include <map>

#include <qel/base/basics/Export.h>
#include <qel/base/ipc/EventDescription.h>
#include <qel/base/ipc/RequestDescription.h>

namespace qel::base::ipc {

// An interface as both of its ends know it: its events and requests by identifier. Built in
// code, once, before the ends that serve or use it exist.
class QEL_EXPORT IPCDescription {
public:
    using Events = std::map<uint32_t, EventDescription>;
    using Requests = std::map<uint32_t, RequestDescription>;

    // Inserts under the description's id; an id already present keeps its first description
    // and the result is false.
    bool addEvent(const EventDescription& event);
    bool addRequest(const RequestDescription& request);

    // Null when the interface has no such id.
    const EventDescription* findEvent(uint32_t id) const;
    const RequestDescription* findRequest(uint32_t id) const;

    const Events& events() const { return m_Events; }
    const Requests& requests() const { return m_Requests; }

private:
    Events m_Events;
    Requests m_Requests;
};

}  // namespace qel::base::ipc
