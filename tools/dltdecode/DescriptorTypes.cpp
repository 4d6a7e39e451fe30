#include "dltdecode/DescriptorTypes.h"

#include <stdio.h>

#include <fstream>
#include <iterator>
#include <unordered_map>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>

#include "dltdecode/Escape.h"
#include "dltdecode/Lookup2.h"
#include "dltdecode/Protobuf.h"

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

// What parsing a payload with the runtime and printing it would hold, walked on the wire
// format before the runtime sees it: a hostile payload (millions of tiny fields, deep nesting)
// would make the runtime allocate gigabytes.
struct Estimate {
    size_t work;   // fields that may still be read
    size_t bytes;  // bytes the runtime's objects and the printed text may still take
    bool take(size_t fields, size_t size) {
        if (work < fields || bytes < size)
            return false;
        work -= fields;
        bytes -= size;
        return true;
    }
};

// Bytes taken by the parsed objects and the printed text of one field, roughly.
constexpr size_t kFieldCost = 24;
constexpr size_t kMessageCost = 64;
constexpr size_t kSlotCost = 16;
constexpr size_t kEscapedBytesCost = 4;
// Bytes the runtime's objects and the printed text of one payload may take.
constexpr size_t kMaxEstimatedBytes = size_t(32) << 20;

// Walks `bytes` as `type` (null: fields the runtime does not know, which its text printer
// still shows as a message where they parse as one). False past the estimate; `fitting`, for
// the top level, receives where the last field that fitted ends.
bool estimate(const pb::Descriptor* type, std::string_view bytes, int depth, Estimate& left,
              size_t* fitting) {
    const auto* begin = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto* p = begin;
    const uint8_t* end = p + bytes.size();
    WireField f;
    while (p != end) {
        if (!wire::field(p, end, f, depth))
            return true;  // invalid: the runtime refuses it without holding it
        const pb::FieldDescriptor* field = type ? type->FindFieldByNumber(f.number) : nullptr;
        const bool lengthDelimited = f.wireType == 2;
        bool fits;
        if (field && field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE &&
            (lengthDelimited || f.wireType == 3)) {
            fits =
                left.take(
                    1, kMessageCost + kSlotCost * size_t(field->message_type()->field_count())) &&
                (depth <= 0 || estimate(field->message_type(), f.bytes, depth - 1, left, nullptr));
        } else if (field && lengthDelimited && field->is_packable()) {
            fits = left.take(1 + f.bytes.size(), kFieldCost + kSlotCost * f.bytes.size());
        } else if (field && lengthDelimited) {
            fits = left.take(1, kFieldCost + kEscapedBytesCost * f.bytes.size());
        } else if (field) {
            fits = left.take(1, kFieldCost);
        } else {
            fits = left.take(1, kFieldCost + kEscapedBytesCost * f.bytes.size()) &&
                   (!(lengthDelimited || f.wireType == 3) || depth <= 0 ||
                    estimate(nullptr, f.bytes, depth - 1, left, nullptr));
        }
        if (!fits)
            return false;
        if (fitting)
            *fitting = static_cast<size_t>(p - begin);
    }
    return true;
}

// A map field keeps the last entry of each key, as a parser of generated code does; the
// runtime's reflection keeps them all, and its printers would show a key twice.
void keepLastOfEachKey(pb::Message& message, const pb::FieldDescriptor* field) {
    const pb::Reflection* r = message.GetReflection();
    const int count = r->FieldSize(message, field);
    const pb::FieldDescriptor* key = field->message_type()->map_key();
    std::vector<std::string> keys(static_cast<size_t>(count));
    std::unordered_map<std::string, int> last;
    for (int i = 0; i < count; ++i) {
        pb::TextFormat::PrintFieldValueToString(r->GetRepeatedMessage(message, field, i), key, -1,
                                                &keys[static_cast<size_t>(i)]);
        last[keys[static_cast<size_t>(i)]] = i;
    }
    if (last.size() == static_cast<size_t>(count))
        return;
    int kept = 0;
    for (int i = 0; i < count; ++i) {
        if (last[keys[static_cast<size_t>(i)]] != i)
            continue;
        if (kept != i)
            r->SwapElements(&message, field, kept, i);
        ++kept;
    }
    while (r->FieldSize(message, field) > kept)
        r->RemoveLast(&message, field);
}

// Map keys once each; with `strings`, string fields as valid UTF-8 (the JSON printer drops the
// bytes that are not, where the text form of the tool shows U+FFFD).
void tidy(pb::Message& message, bool strings, int depth) {
    if (depth <= 0)
        return;
    const pb::Reflection* r = message.GetReflection();
    std::vector<const pb::FieldDescriptor*> fields;
    r->ListFields(message, &fields);
    for (const pb::FieldDescriptor* field : fields) {
        if (field->is_map())
            keepLastOfEachKey(message, field);
        if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
            if (field->is_repeated()) {
                for (int i = 0; i < r->FieldSize(message, field); ++i)
                    tidy(*r->MutableRepeatedMessage(&message, field, i), strings, depth - 1);
            } else {
                tidy(*r->MutableMessage(&message, field), strings, depth - 1);
            }
        } else if (strings && field->type() == pb::FieldDescriptor::TYPE_STRING) {
            if (field->is_repeated()) {
                for (int i = 0; i < r->FieldSize(message, field); ++i) {
                    const std::string& s = r->GetRepeatedString(message, field, i);
                    if (!isValidUtf8(s))
                        r->SetRepeatedString(&message, field, i, withValidUtf8(s));
                }
            } else {
                const std::string& s = r->GetString(message, field);
                if (!isValidUtf8(s))
                    r->SetString(&message, field, withValidUtf8(s));
            }
        }
    }
}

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

    bool appendText(std::string_view bytes, std::string& out, PrintBounds& bounds) const override {
        std::unique_ptr<pb::Message> message;
        if (!parse(bytes, message, bounds))
            return false;
        tidy(*message, false, kMaxTidyDepth);
        std::string text;
        m_Printer.PrintToString(*message, &text);
        if (!text.empty() && text.back() == ' ')
            text.pop_back();
        if (text.size() > bounds.maxOutput) {
            cutUtf8(text, bounds.maxOutput);
            bounds.cut = true;
        }
        out += text;
        return true;
    }

    bool appendJson(std::string_view bytes, std::string& out, PrintBounds& bounds) const override {
        std::unique_ptr<pb::Message> message;
        if (!parse(bytes, message, bounds))
            return false;
        tidy(*message, true, kMaxTidyDepth);
        std::string json;
        if (!pb::util::MessageToJsonString(*message, &json, m_Json).ok())
            return false;
        if (json.size() > bounds.maxOutput)
            bounds.cut = true;
        out += json;
        return true;
    }

private:
    static constexpr int kMaxTidyDepth = 100;

    // Partial: a proto2 message missing required fields is still shown. A payload beyond the
    // estimate is parsed up to the last top-level field that fits, and marked cut.
    bool parse(std::string_view bytes, std::unique_ptr<pb::Message>& message,
               PrintBounds& bounds) const {
        Estimate left{bounds.maxWork, kMaxEstimatedBytes};
        size_t fitting = 0;
        if (!estimate(m_Prototype->GetDescriptor(), bytes, wire::kMaxDepth, left, &fitting)) {
            bytes = bytes.substr(0, fitting);
            bounds.cut = true;
        }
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
