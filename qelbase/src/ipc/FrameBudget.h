#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include <qel/base/log/Context.h>

#include "os/ReportLimiter.h"

namespace qel::base::ipc {

class IPCDecoder;

// The memory that the decoders of one server may hold, for the frames of all its clients
// together: each connection may collect a frame of up to "ipc_max_payload" bytes, so without a
// common bound a few hundred local peers, each holding a nearly complete frame, would pin
// gigabytes. The buffers of the decoders are charged at their capacity, including what a
// decoder keeps between frames.
//
// When a buffer would grow beyond the bound, room is made, first from buffers that hold no
// frame (nothing is lost), then by dropping the frames that hold the most, the asker's own
// among them. Each drop is counted and reported with a WARN record, at most one a second; the
// decoder of a dropped frame passes over the rest of its bytes and then dispatches its header
// with the payload marked as dropped, so that a request is still answered (REQUEST_FAILED).
//
// Memory given back is returned to the system once a megabyte has come together: the C
// library would otherwise keep the freed buffers of hundreds of connections for the life of
// the process.
//
// Not locked: the decoders of one server run on one thread.
class FrameBudget {
public:
    // The setting "ipc_buffer_total" of the section "main", in bytes; its default when unset,
    // unparsable or 0.
    static size_t configuredLimit();

    FrameBudget(size_t limit, log::Context& log);
    FrameBudget(const FrameBudget&) = delete;
    FrameBudget& operator=(const FrameBudget&) = delete;

    size_t limit() const { return m_Limit; }
    // Bytes charged to all decoders now, and the most ever charged.
    size_t held() const { return m_Held; }
    size_t peak() const { return m_Peak; }
    unsigned long droppedFrames() const { return m_Dropped; }
    size_t decoders() const { return m_Entries.size(); }

    // For IPCDecoder.
    void add(IPCDecoder& decoder, int clientId);
    void remove(IPCDecoder& decoder);
    // Charges a decoder in the middle of a payload for a buffer of `capacity` bytes, making
    // room first. False, with nothing charged, when its own frame is the one to drop: the
    // decoder drops it itself.
    bool reserve(IPCDecoder& decoder, size_t capacity);
    // The decoder's buffer has `capacity` bytes now: smaller, or grown by a split header (a
    // header is short and never dropped; room is still made for it where it can be).
    void charge(IPCDecoder& decoder, size_t capacity);
    // A buffer of `bytes` that the decoder gave up when it grew: freed memory like any other.
    void replaced(size_t bytes) { released(bytes); }
    // Counts and reports a frame the decoder drops, `received` of its `announced` bytes read.
    void reportDrop(const IPCDecoder& decoder, uint32_t announced, size_t received);

private:
    struct Entry {
        IPCDecoder* decoder;
        int clientId;
    };

    // Gives back buffers and drops frames of decoders other than `asker` until `needed` more
    // bytes fit; with `askerFrame`, stops (false) where the asker's frame, of that many bytes,
    // would be the largest.
    bool makeRoom(IPCDecoder* asker, size_t needed, size_t askerFrame);
    void setCharge(IPCDecoder& decoder, size_t capacity);
    void released(size_t bytes);

    const size_t m_Limit;
    log::Context& m_Log;
    std::vector<Entry> m_Entries;
    size_t m_Held;
    size_t m_Peak;
    unsigned long m_Dropped;
    size_t m_ReleasedSinceTrim;
    os::ReportLimiter m_DropReports;
};

}  // namespace qel::base::ipc
