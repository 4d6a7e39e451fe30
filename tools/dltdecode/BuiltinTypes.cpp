/*
 * Describes the logging library's message types as constant tables: fields list number, name and
 * type, and point to the schema of a nested message or enum. Since those links are plain
 * addresses, nested tables are defined before the ones that use them. The tables are local to this
 * unit and are handed out through builtinSchemas(), while the two ids below let the decoder
 * recognise its own types without a lookup.
 */
#include "dltdecode/BuiltinTypes.h"

#include "dltdecode/Lookup2.h"

namespace qel::tools::dltdecode {

namespace {

using T = FieldType;

// NDltTender.DltTender
const EnumValue kCompressionValues[] = {{0, "NONE"}, {1, "ZLIB"}};
// The 2 is the number of entries in the array and has to be changed along with it, as with the
// counts in the schemas below.
const EnumSchema kCompression = {kCompressionValues, 2};
// parseTender() in Decoder.cpp reads the same numbers by hand, field 5 as a fixed 32-bit value and
// the others as varints, so a change here has to be made there too.
const FieldSchema kDltTenderFields[] = {
    {1, "process_id", T::UInt32, false},
    {2, "thread_id", T::UInt32, false},
    {3, "fragment_count", T::UInt32, false},
    {4, "fragment_index", T::UInt32, false},
    {5, "fragment_id", T::Fixed32, false},
    {6, "compression", T::Enum, false, nullptr, &kCompression},
};
const MessageSchema kDltTender = {"NDltTender.DltTender", kDltTenderFields, 6};

// NPerfLog
const FieldSchema kStringLookupFields[] = {
    {1, "id", T::Int32, false},
    {2, "name", T::String, false},
};
const MessageSchema kStringLookup = {"NPerfLog.StringLookup", kStringLookupFields, 2};

const EnumValue kItemTypeValues[] = {{0, "UNDEFINED"}, {1, "INFO"}, {2, "START"},
                                     {3, "END"},       {4, "MEAN"}, {5, "FREQUENCY"}};
const EnumSchema kItemType = {kItemTypeValues, 6};
const FieldSchema kItemFields[] = {
    {1, "type", T::Enum, false, nullptr, &kItemType},
    {2, "timestamp_us", T::UInt64, false},
    {3, "id", T::Int32, false},
    {4, "aux_value", T::Int32, false},
    {5, "duration_us", T::UInt64, false},
    {6, "text", T::String, false},
    {7, "frequency_hz", T::Double, false},
};
const MessageSchema kItem = {"NPerfLog.Item", kItemFields, 7};

const FieldSchema kPerfLogFields[] = {
    {1, "lookups", T::Message, true, &kStringLookup},
    {2, "items", T::Message, true, &kItem},
};
const MessageSchema kPerfLog = {"NPerfLog.PerfLog", kPerfLogFields, 2};

// NThreadName.ThreadName
const FieldSchema kThreadNameFields[] = {
    {1, "pid", T::UInt32, false},
    {2, "tid", T::UInt32, false},
    {3, "name", T::String, false},
};
// Decoder::emitProtobuf() picks pid, tid and name out of this message by field number.
const MessageSchema kThreadName = {"NThreadName.ThreadName", kThreadNameFields, 3};

// NAllocStatisticLog
const EnumValue kStatisticKindValues[] = {{1, "FRAGMENT"}, {2, "ABSOLUTE"}};
const EnumSchema kStatisticKind = {kStatisticKindValues, 2};
const FieldSchema kAllocStatisticBufferFields[] = {
    {1, "name", T::String, false},
    {2, "instance", T::UInt64, false},
    {3, "level", T::UInt32, false},
    {4, "seq", T::UInt32, false},
    {5, "alloc_count", T::UInt32, false},
    {6, "alloc_bytes", T::UInt64, false},
    {7, "free_count", T::UInt32, false},
    {8, "free_bytes", T::UInt64, false},
    {9, "active_bytes", T::UInt64, false},
    {10, "quota_bytes", T::UInt64, false},
    {11, "event", T::String, false},
    {14, "max_bytes", T::UInt64, false},
    {15, "kind", T::Enum, false, nullptr, &kStatisticKind},
};
// Numbers 12 and 13 are skipped, so the highest number is 15 but the count is 13.
const MessageSchema kAllocStatisticBuffer = {"NAllocStatisticLog.AllocStatisticBuffer",
                                             kAllocStatisticBufferFields, 13};

const FieldSchema kAllocStatisticDumpFields[] = {
    {1, "number", T::UInt32, false},
    {2, "label", T::String, false},
    {3, "buffers", T::Message, true, &kAllocStatisticBuffer},
};
const MessageSchema kAllocStatisticDump = {"NAllocStatisticLog.AllocStatisticDump",
                                           kAllocStatisticDumpFields, 3};

}  // namespace

// Both constants get external linkage from their extern declarations in the header, as a const at
// namespace scope would otherwise be local to this unit.
const uint32_t kTenderTypeId = messageTypeId("NDltTender.DltTender");
const uint32_t kThreadNameTypeId = messageTypeId("NThreadName.ThreadName");

// The list is built on the first call and shared by later ones; its pointers stay valid for the
// whole run because the schemas have static storage.
const std::vector<const MessageSchema*>& builtinSchemas() {
    static const std::vector<const MessageSchema*> kSchemas = {
        &kDltTender,         &kStringLookup, &kItem,
        &kPerfLog,           &kThreadName,   &kAllocStatisticBuffer,
        &kAllocStatisticDump};
    return kSchemas;
}

}  // namespace qel::tools::dltdecode
