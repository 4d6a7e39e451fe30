/*
 * Maps the message id of a binary record to the decoder of its type; the id is computed from the
 * decoder's name when it is added.
 */
#include "dltdecode/TypeRegistry.h"

#include "dltdecode/BuiltinTypes.h"
#include "dltdecode/Lookup2.h"

namespace qel::tools::dltdecode {

TypeRegistry TypeRegistry::withBuiltinTypes() {
    TypeRegistry registry;
    for (const MessageSchema* schema : builtinSchemas())
        registry.add(std::make_shared<SchemaTypeDecoder>(*schema));
    return registry;
}

TypeRegistry::Added TypeRegistry::add(std::shared_ptr<const TypeDecoder> type) {
    const uint32_t id = messageTypeId(type->name());
    auto it = m_Types.find(id);
    if (it == m_Types.end()) {
        m_Types.emplace(id, std::move(type));
        return Added::New;
    }
    // Equal ids with different names are a hash collision; replacing here would decode the first
    // type's records with the wrong decoder.
    if (it->second->name() != type->name())
        return Added::Collision;
    it->second = std::move(type);
    return Added::Replaced;
}

std::string TypeRegistry::nameOf(uint32_t id) const {
    const TypeDecoder* type = find(id);
    return type ? type->name() : std::string();
}

}  // namespace qel::tools::dltdecode
