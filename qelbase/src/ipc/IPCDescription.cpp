/*
 * Collects the requests and events of an IPC interface under numeric ids; the add methods of a
 * description return the description itself, so calls can be chained, and the finished description
 * is then copied into the map by addRequest or addEvent.
 */
#include <qel/base/ipc/IPCDescription.h>

namespace qel::base::ipc {

RequestDescription::RequestDescription(const std::string& name, uint32_t id) : name(name), id(id) {}

RequestDescription& RequestDescription::addParameter(IPC::DataDescription_Type type) {
    parameters.add(type);
    return *this;
}

RequestDescription& RequestDescription::addResult(IPC::DataDescription_Type type) {
    results.add(type);
    return *this;
}

EventDescription::EventDescription(const std::string& name, uint32_t id) : name(name), id(id) {}

EventDescription& EventDescription::addData(IPC::DataDescription_Type type) {
    data.add(type);
    return *this;
}

bool IPCDescription::addEvent(const EventDescription& event) {
    // An id that is already taken keeps its first description, and the result is false.
    return m_Events.emplace(event.id, event).second;
}

bool IPCDescription::addRequest(const RequestDescription& request) {
    return m_Requests.emplace(request.id, request).second;
}

const EventDescription* IPCDescription::findEvent(uint32_t id) const {
    const auto it = m_Events.find(id);
    // Points at the map's own entry, not at a copy; null for an unknown id.
    return it != m_Events.end() ? &it->second : nullptr;
}

const RequestDescription* IPCDescription::findRequest(uint32_t id) const {
    const auto it = m_Requests.find(id);
    return it != m_Requests.end() ? &it->second : nullptr;
}

}  // namespace qel::base::ipc
