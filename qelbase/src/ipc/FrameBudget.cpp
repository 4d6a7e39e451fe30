#include "ipc/FrameBudget.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <qel/base/config/Configuration.h>
#include <qel/base/ipc/IPCDecoder.h>
#include <qel/base/log/LogAssertions.h>

namespace qel::base::ipc {

namespace {

constexpr size_t kDefaultLimit = 64 * 1024 * 1024;
constexpr const char* kLimitKey = "ipc_buffer_total";
// Freed memory is handed back to the system once this much has come together.
constexpr size_t kTrimStep = 1024 * 1024;

}  // namespace

size_t FrameBudget::configuredLimit() {
    const uint32_t limit = config::Configuration::findSection("main").getUInt(
        kLimitKey, static_cast<uint32_t>(kDefaultLimit));
    return limit > 0 ? limit : kDefaultLimit;
}

FrameBudget::FrameBudget(size_t limit, log::Context& log)
    : m_Limit(limit),
      m_Log(log),
      m_Held(0),
      m_Peak(0),
      m_Dropped(0),
      m_ReleasedSinceTrim(0),
      m_DropReports(1, 1000) {}

void FrameBudget::add(IPCDecoder& decoder, int clientId) {
    QEL_ASSERT(decoder.m_Budget == nullptr);
    decoder.m_Budget = this;
    decoder.m_BudgetSlot = m_Entries.size();
    m_Entries.push_back({&decoder, clientId});
    setCharge(decoder, decoder.m_Buffer.capacity());
}

void FrameBudget::remove(IPCDecoder& decoder) {
    QEL_ASSERT(decoder.m_Budget == this);
    setCharge(decoder, 0);
    const size_t slot = decoder.m_BudgetSlot;
    m_Entries[slot] = m_Entries.back();
    m_Entries[slot].decoder->m_BudgetSlot = slot;
    m_Entries.pop_back();
    decoder.m_Budget = nullptr;
}

bool FrameBudget::reserve(IPCDecoder& decoder, size_t capacity) {
    if (capacity > decoder.m_Charged && !makeRoom(&decoder, capacity - decoder.m_Charged, capacity))
        return false;
    setCharge(decoder, capacity);
    return true;
}

void FrameBudget::charge(IPCDecoder& decoder, size_t capacity) {
    if (capacity > decoder.m_Charged)
        makeRoom(&decoder, capacity - decoder.m_Charged, 0);
    setCharge(decoder, capacity);
}

void FrameBudget::reportDrop(const IPCDecoder& decoder, uint32_t announced, size_t received) {
    ++m_Dropped;
    m_Log.warn(&m_DropReports,
               "Client %x: frame of %u bytes dropped with %zu of them read, the frames of all "
               "clients would need more than ipc_buffer_total (%zu bytes) (%lu dropped so far)",
               m_Entries[decoder.m_BudgetSlot].clientId, announced, received, m_Limit, m_Dropped);
}

bool FrameBudget::makeRoom(IPCDecoder* asker, size_t needed, size_t askerFrame) {
    if (m_Held + needed <= m_Limit)
        return true;
    // Buffers kept between frames cost nothing to give back.
    for (const Entry& entry : m_Entries) {
        IPCDecoder& other = *entry.decoder;
        if (&other != asker && other.m_Buffer.empty() && other.m_Charged > 0) {
            other.releaseBuffer();
            if (m_Held + needed <= m_Limit)
                return true;
        }
    }
    // Then the frames that hold the most; of two that hold as much, the one announcing more.
    while (m_Held + needed > m_Limit) {
        IPCDecoder* largest = nullptr;
        for (const Entry& entry : m_Entries) {
            IPCDecoder& other = *entry.decoder;
            if (&other == asker || !other.holdsPayload())
                continue;
            if (!largest || other.m_Charged > largest->m_Charged ||
                (other.m_Charged == largest->m_Charged &&
                 other.m_PayloadLength > largest->m_PayloadLength))
                largest = &other;
        }
        if (!largest)
            return askerFrame == 0;
        if (askerFrame > 0 && (askerFrame > largest->m_Charged ||
                               (askerFrame == largest->m_Charged &&
                                asker->m_PayloadLength >= largest->m_PayloadLength)))
            return false;
        largest->dropFrame();
    }
    return true;
}

void FrameBudget::setCharge(IPCDecoder& decoder, size_t capacity) {
    const size_t before = decoder.m_Charged;
    decoder.m_Charged = capacity;
    m_Held = m_Held - before + capacity;
    if (m_Held > m_Peak)
        m_Peak = m_Held;
    if (capacity < before)
        released(before - capacity);
}

void FrameBudget::released(size_t bytes) {
    m_ReleasedSinceTrim += bytes;
    if (m_ReleasedSinceTrim < kTrimStep)
        return;
    m_ReleasedSinceTrim = 0;
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace qel::base::ipc
