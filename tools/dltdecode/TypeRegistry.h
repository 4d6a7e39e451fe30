#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dltdecode/Protobuf.h"

namespace qel::tools::dltdecode {

// Turns the serialized messages of one protobuf type into text.
class TypeDecoder {
public:
    virtual ~TypeDecoder() = default;
    // Full name ("package.Message"); its lookup2 hash is the type's id in binary records.
    virtual const std::string& name() const = 0;
    // Appends the message in protobuf's one-line text form; false when the bytes are not a
    // valid message of the type (`out` may then hold a part, which the caller drops). Within
    // `bounds`: past one, the text is cut there and `bounds.cut` set.
    virtual bool appendText(std::string_view bytes, std::string& out,
                            PrintBounds& bounds) const = 0;
    // Appends the message as a JSON object, false as above; past a bound `bounds.cut` is set
    // and `out` holds no valid JSON.
    virtual bool appendJson(std::string_view bytes, std::string& out,
                            PrintBounds& bounds) const = 0;
};

// A type known at build time, decoded from its schema table.
class SchemaTypeDecoder : public TypeDecoder {
public:
    explicit SchemaTypeDecoder(const MessageSchema& schema)
        : m_Schema(schema), m_Name(schema.fullName) {}
    const std::string& name() const override { return m_Name; }
    bool appendText(std::string_view bytes, std::string& out, PrintBounds& bounds) const override {
        return appendProtobufText(m_Schema, bytes, out, &bounds);
    }
    bool appendJson(std::string_view bytes, std::string& out, PrintBounds& bounds) const override {
        return appendProtobufJson(m_Schema, bytes, out, &bounds);
    }

private:
    const MessageSchema& m_Schema;
    std::string m_Name;
};

// The types a decoder knows, by id.
class TypeRegistry {
public:
    enum class Added {
        New,        // first type with this id
        Replaced,   // a type of the same name was there before (a descriptor set overrides the
                    // built-in schema)
        Collision,  // another type has the same id; the first one is kept
    };

    // A registry with the logging library's own message types.
    static TypeRegistry withBuiltinTypes();

    Added add(std::shared_ptr<const TypeDecoder> type);
    // The type of an id, null when unknown.
    const TypeDecoder* find(uint32_t id) const {
        const auto it = m_Types.find(id);
        return it == m_Types.end() ? nullptr : it->second.get();
    }
    // For an Added::Collision, the name of the type that keeps the id.
    std::string nameOf(uint32_t id) const;
    size_t size() const { return m_Types.size(); }

private:
    std::unordered_map<uint32_t, std::shared_ptr<const TypeDecoder>> m_Types;
};

}  // namespace qel::tools::dltdecode
