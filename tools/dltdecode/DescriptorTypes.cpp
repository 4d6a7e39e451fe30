/*
 * Turns compiled protobuf descriptor sets into decoders that print payloads as text or JSON
 * without generated classes. addFile parses a set and only stores its files in an in-memory
 * database; registerTypes then has the pool build them by name, makes a dynamic prototype for each
 * message type and hands a decoder for it to the registry. Database, pool and factory sit in one
 * shared state that the decoders hold too, so they stay usable after the DescriptorTypes object is
 * gone. Sets have to be added before registerTypes runs, because it walks the list of file names
 * that addFile fills.
 */
#include "dltdecode/DescriptorTypes.h"

#include <stdio.h>

#include <fstream>
#include <iterator>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>

#include "dltdecode/Lookup2.h"

namespace qel::tools::dltdecode {

namespace pb = google::protobuf;

namespace {

// Problems found while building descriptors, as lines for the caller.
class CollectingErrors : public pb::DescriptorPool::ErrorCollector {
public:
    // The pool calls this while it builds a file, so the lines appear during FindFileByName in
    // registerTypes, which passes them on as warnings.
    void AddError(const std::string& filename, const std::string& element, const pb::Message*,
                  ErrorLocation, const std::string& message) override {
        lines.push_back(filename + ": " + (element.empty() ? "" : element + ": ") + message);
    }
    std::vector<std::string> lines;
};

// The runtime reports invalid UTF-8 in string fields and similar on standard error by itself;
// the decoder reports what matters on the record's line instead.
void quiet(pb::LogLevel, const char*, int, const std::string&) {}

}  // namespace

// The order of the members matters: the pool points to the database and the error collector, and
// the factory to the pool. Destruction runs in reverse, so the factory with its prototypes goes
// before the descriptors they use.
struct DescriptorTypes::State {
    pb::SimpleDescriptorDatabase database;
    CollectingErrors errors;
    pb::DescriptorPool pool{&database, &errors};
    pb::DynamicMessageFactory factory{&pool};
    // Names in the order they were added. A file that a later set repeats is not listed again, so
    // its types are registered once.
    std::vector<std::string> files;
};

namespace {

class DynamicTypeDecoder : public TypeDecoder {
public:
    DynamicTypeDecoder(std::shared_ptr<void> owner, const pb::Message* prototype)
        : m_Owner(std::move(owner)),
          m_Prototype(prototype),
          m_Name(prototype->GetDescriptor()->full_name()) {
        // A record takes one line of output, so the message must not be spread over several.
        m_Printer.SetSingleLineMode(true);
        m_Printer.SetUseUtf8StringEscaping(true);
        // Without this the JSON keys would be in lowerCamelCase: a field thread_id would appear as
        // threadId.
        m_Json.preserve_proto_field_names = true;
    }

    const std::string& name() const override { return m_Name; }

    bool appendText(std::string_view bytes, std::string& out) const override {
        std::unique_ptr<pb::Message> message;
        if (!parse(bytes, message))
            return false;
        std::string text;
        m_Printer.PrintToString(*message, &text);
        // Single-line mode leaves a space after the last field.
        if (!text.empty() && text.back() == ' ')
            text.pop_back();
        out += text;
        return true;
    }

    bool appendJson(std::string_view bytes, std::string& out) const override {
        std::unique_ptr<pb::Message> message;
        if (!parse(bytes, message))
            return false;
        // Written to a local string first, so that a failed conversion leaves `out` as it was.
        std::string json;
        if (!pb::util::MessageToJsonString(*message, &json, m_Json).ok())
            return false;
        out += json;
        return true;
    }

private:
    // Partial: a proto2 message missing required fields is still shown.
    bool parse(std::string_view bytes, std::unique_ptr<pb::Message>& message) const {
        // The prototype is shared by all calls and stays unchanged; each payload is parsed into a
        // new message made from it.
        message.reset(m_Prototype->New());
        return message->ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()));
    }

    // Keeps the factory alive, which owns the prototype. The void type hides the state from this
    // class; the shared pointer still destroys it properly.
    std::shared_ptr<void> m_Owner;
    const pb::Message* m_Prototype;
    std::string m_Name;
    pb::TextFormat::Printer m_Printer;
    pb::util::JsonPrintOptions m_Json;
};

// Registers the type and then, recursively, the types nested in it. The result counts this type
// and the nested ones that got their ids.
size_t registerMessage(const std::shared_ptr<void>& owner, pb::DynamicMessageFactory& factory,
                       const pb::Descriptor* descriptor, TypeRegistry& registry,
                       std::vector<std::string>& warnings) {
    size_t registered = 0;
    auto decoder = std::make_shared<DynamicTypeDecoder>(owner, factory.GetPrototype(descriptor));
    const uint32_t id = messageTypeId(descriptor->full_name());
    // On a collision the earlier type keeps the id and this one is only reported. Its nested types
    // have ids of their own and are still tried below.
    if (registry.add(decoder) == TypeRegistry::Added::Collision) {
        char hex[16];
        snprintf(hex, sizeof hex, "0x%08x", id);
        warnings.push_back(descriptor->full_name() + " has the id " + hex + " of " +
                           registry.nameOf(id) + ", which keeps it");
    } else {
        ++registered;
    }
    for (int i = 0; i < descriptor->nested_type_count(); ++i)
        registered +=
            registerMessage(owner, factory, descriptor->nested_type(i), registry, warnings);
    return registered;
}

}  // namespace

DescriptorTypes::DescriptorTypes() : m_State(std::make_shared<State>()) {
    // The handler is global to the protobuf runtime, so creating one object silences its log for
    // the whole process.
    pb::SetLogHandler(&quiet);
}

DescriptorTypes::~DescriptorTypes() = default;

bool DescriptorTypes::addFile(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    pb::FileDescriptorSet set;
    if (!set.ParseFromString(bytes)) {
        error = path + " is not a descriptor set (protoc --descriptor_set_out)";
        return false;
    }
    for (const pb::FileDescriptorProto& file : set.file()) {
        // The same file in two sets (a shared import) is fine when it is the same.
        if (!m_State->database.Add(file)) {
            pb::FileDescriptorProto known;
            // Sameness is judged by the serialized bytes of the two descriptions, so any
            // difference in content is reported as a conflict.
            if (!m_State->database.FindFileByName(file.name(), &known) ||
                known.SerializeAsString() != file.SerializeAsString()) {
                error = path + ": " + file.name() + " differs from a file of the same name";
                return false;
            }
            continue;
        }
        m_State->files.push_back(file.name());
    }
    return true;
}

size_t DescriptorTypes::registerTypes(TypeRegistry& registry, std::vector<std::string>& warnings) {
    size_t registered = 0;
    const std::shared_ptr<void> owner = m_State;
    for (const std::string& name : m_State->files) {
        // This is where building happens: the pool fetches the file and its imports from the
        // database. It gives null when that fails, and the details are then in the error
        // collector.
        const pb::FileDescriptor* file = m_State->pool.FindFileByName(name);
        if (!file) {
            warnings.push_back("cannot build " + name);
            continue;
        }
        for (int i = 0; i < file->message_type_count(); ++i)
            registered +=
                registerMessage(owner, m_State->factory, file->message_type(i), registry, warnings);
    }
    for (const std::string& line : m_State->errors.lines)
        warnings.push_back(line);
    // Cleared so that a second call does not report the same problems again.
    m_State->errors.lines.clear();
    return registered;
}

}  // namespace qel::tools::dltdecode
