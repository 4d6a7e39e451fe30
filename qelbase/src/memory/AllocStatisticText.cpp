/*
 * Renders an allocation statistic as one line of text, with each entry ending in "; ". Presence
 * decides what appears, not the value, so a field set to 0 is still printed.
 */
#include <qel/base/memory/AllocStatisticText.h>

#include <ostream>

#include <qel/base/memory/AllocStatisticLog.pb.h>

namespace qel::base::memory {

using NAllocStatisticLog::AllocStatisticBuffer;

namespace {

// "#count, bytes bytes" with either half only when its field is set.
void writeCountAndBytes(std::ostream& out, const char* label, bool hasCount, std::uint32_t count,
                        bool hasBytes, std::uint64_t bytes, bool& wrote) {
    // The label is left out too when both halves are unset. A count of 3 with 96 bytes gives
    // "Alloc: #3, 96 bytes; ", and the count alone gives "Alloc: #3; ".
    if (!hasCount && !hasBytes) {
        return;
    }
    out << label;
    if (hasCount) {
        out << '#' << count;
    }
    if (hasCount && hasBytes) {
        out << ", ";
    }
    if (hasBytes) {
        out << bytes << " bytes";
    }
    out << "; ";
    // Only ever raised here, so entries written earlier by the caller still count.
    wrote = true;
}

}  // namespace

bool writeAllocStatistic(std::ostream& out, const AllocStatisticBuffer& buffer) {
    bool wrote = false;
    if (buffer.has_name()) {
        out << "Name: " << buffer.name() << "; ";
        wrote = true;
    }
    if (buffer.has_kind()) {
        // The kind does not raise the flag: a buffer with nothing else set prints its kind, yet
        // the result is false.
        out << (buffer.kind() == AllocStatisticBuffer::FRAGMENT ? "Fragment; " : "Absolute; ");
    }
    if (buffer.has_instance()) {
        out << "Instance: " << buffer.instance() << "; ";
        wrote = true;
    }
    if (buffer.has_level()) {
        out << "Level: " << buffer.level() << "; ";
        wrote = true;
    }
    if (buffer.has_seq()) {
        out << "Seq: " << buffer.seq() << "; ";
        wrote = true;
    }
    writeCountAndBytes(out, "Alloc: ", buffer.has_alloc_count(), buffer.alloc_count(),
                       buffer.has_alloc_bytes(), buffer.alloc_bytes(), wrote);
    writeCountAndBytes(out, "Free: ", buffer.has_free_count(), buffer.free_count(),
                       buffer.has_free_bytes(), buffer.free_bytes(), wrote);
    if (buffer.has_active_bytes()) {
        out << "Active: " << buffer.active_bytes() << " bytes; ";
        wrote = true;
    }
    if (buffer.has_quota_bytes()) {
        out << "Quota: " << buffer.quota_bytes() << " bytes; ";
        wrote = true;
    }
    if (buffer.has_event()) {
        out << "Event: " << buffer.event() << "; ";
        wrote = true;
    }
    if (buffer.has_max_bytes()) {
        out << "Max: " << buffer.max_bytes() << " bytes; ";
        wrote = true;
    }
    return wrote;
}

}  // namespace qel::base::memory

namespace NAllocStatisticLog {

// Being in the buffer type's own namespace lets argument-dependent lookup find this operator from
// any caller. The result of writeAllocStatistic() is dropped, so an empty buffer simply prints
// nothing.
std::ostream& operator<<(std::ostream& out, const AllocStatisticBuffer& buffer) {
    qel::base::memory::writeAllocStatistic(out, buffer);
    return out;
}

}  // namespace NAllocStatisticLog
