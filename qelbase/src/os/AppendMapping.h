#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>

#include <qel/base/os/Mutex.h>

namespace qel::base::os {

// Appends records of many threads at once to a regular file through a shared mapping of it
// (MAP_SHARED), so a record is in the page cache, and survives the process being killed, as soon
// as its bytes are stored, without a system call.
//
// Reservation: one atomic add per record hands out the record's place in the file and its
// sequence number together, so file order and sequence order agree. The thread then stores the
// record at the place it got.
//
// Growth: the file is grown in steps of 128 KiB by writing zeros (the file system reserves the
// blocks then, so a full disk is an error of that write, never a SIGBUS of a later store), and
// the step's pages are faulted in (MADV_POPULATE_WRITE) before any record goes there. The file
// is kept two steps ahead: the thread whose record crosses a step boundary grows the file by the
// next step after storing its record (some tens of microseconds); others go on meanwhile.
//
// Windows: every process maps windows of 8 MiB that move along the file (overlapping by the
// largest record, so every record lies in one window). A window is unmapped once no thread can
// still be storing into it (os/ReadSection.h), a part at each growth, so the process keeps only
// a few windows of its file mapped, whatever the file's size.
//
// Full disk (or file size limit): when a step cannot be added, reservation turns to a slow mode
// under a mutex. The file never grows past RLIMIT_FSIZE (a write there would raise SIGXFSZ), and
// in slow mode growth is tried again at most every 100 ms, so that a record that finds no room
// costs no more than a failed write, and threads do not queue behind failing growth. Records that
// had their place handed out and fit into the file are stored; the place of the first one that does
// not fit becomes the end of the content, and every later record goes there one after the other, as
// long as room is left, or is lost. Lost records get their sequence number all the same. Once a
// step can be added again and no thread is left that got its place before the slow mode began,
// reservation is lock-free again.
//
// Capacity: a mapping created with one never grows its file past it; the records that would
// pass it are Full (the owner moves on to another file), those before it are stored, and the
// end of the content is known as for a full disk.
//
// Only file systems whose mapped pages cannot fail later are mapped: ext2/3/4, XFS and tmpfs
// (they reserve blocks when the zeros are written; copy-on-write file systems such as btrfs
// need new blocks on every store).
//
// Cut short from outside: another process may truncate the file at any moment (truncate -s 0,
// `: > file`, logrotate's copytruncate), and a store into a page beyond the new end raises
// SIGBUS. A check before each store could not close that race, so the process survives the
// store instead: a SIGBUS handler, installed with the first mapping and passing every other
// fault on to the handler it replaced, looks the faulting address up in a table of this class's
// windows, maps anonymous memory over the rest of that window and lets the store go on there.
// The file offset where the anonymous memory begins marks every record that reached into it as
// lost (stored() says so); growth also compares the file's size with what was grown and notices
// a cut that no store ran into yet. cutShort() then tells the owner to write on some other way.
// An application that installs a SIGBUS handler of its own later must pass faults it does not
// know on to the one it replaced for this to work.
//
// Preconditions: reserve() and the stores into the reserved bytes happen inside one
// os::ReadSection; close() is called once no further reserve() can start, or is followed only
// by reservations that get Closed.
class AppendMapping {
public:
    enum class Status {
        Ready,   // store the record at `at`
        Lost,    // no room: count the record as lost
        Closed,  // the mapping is closed: write the record some other way
        Full     // the file holds its capacity: write the record into the next file
    };
    struct Reservation {
        Status status;
        unsigned char* at;
        uint64_t sequence;
        uint64_t end;
        bool grows;
    };

    // The mapping of a regular file, open for writing, whose content is empty and whose
    // offset is 0; null when it cannot be mapped (the file is then left as it was). With a
    // capacity, the file never grows past it: records that would pass it are Full.
    static std::unique_ptr<AppendMapping> create(int fd, uint64_t capacity = 0);
    ~AppendMapping();
    AppendMapping(const AppendMapping&) = delete;
    AppendMapping& operator=(const AppendMapping&) = delete;

    Reservation reserve(size_t size);
    // After the record is stored: grows the file when the record crossed a step boundary. False
    // when the record's bytes did not get into the file (it was cut short under them).
    bool stored(const Reservation& reservation) {
        const bool kept = reservation.end <= m_LostFrom.load(std::memory_order_acquire);
        if (reservation.grows)
            growAhead(reservation.end);
        return kept;
    }
    // Whether another process cut the file short while it was mapped: records that did not fit
    // any more are Lost, and the owner should stop mapping and write on at the file's new end.
    bool cutShort() const {
        return m_LostFrom.load(std::memory_order_acquire) != kNeverLost ||
               m_CutSeen.load(std::memory_order_acquire);
    }

    // Stops mapping: waits until no thread is storing any more, unmaps, and returns the end of
    // the content (the file keeps its zeros after it) and the next sequence number. Records
    // arriving meanwhile are Lost; later ones Closed.
    uint64_t close(uint64_t& nextSequence);
    // Stops mapping without waiting, for a file that goes on being written some other way at
    // once: records that got their place before are still stored (all of them before `end`, so
    // the file may be cut there at once); later ones are Closed. False, and nothing changed but
    // that reservation is slow, while the end of the content is not known yet (a record that
    // got its place before has not come back); close() then.
    bool closeForAppending(uint64_t& end, uint64_t& nextSequence);
    // Lets a mapping that is Full grow on by `more` bytes.
    void raiseCapacity(uint64_t more);
    // Stops mapping at once, for a file cut short from outside that goes on being written some
    // other way: records that got their place before are stored into memory that is no longer
    // the file and count as lost (stored() is false); later ones are Closed. Returns the next
    // sequence number.
    uint64_t closeAfterCut();

    // Test hook: window stride and growth step of mappings created later (0, 0 restores the
    // defaults); the stride must be a power of two and at least four steps.
    static void setGeometryForTesting(uint64_t windowStride, size_t step);
    // Test hook: how long slow mode waits before it tries to grow the file again (negative
    // restores the default).
    static void setGrowthRetryForTesting(int milliseconds);

private:
    struct Window;

    AppendMapping(int fd, uint64_t stride, size_t step);

    Reservation slowReserve(size_t size, bool sawSlowMode, uint64_t start, uint64_t sequence);
    // Under m_Mutex: the place handed out at `start`, or Lost when its window is gone.
    Reservation placed(uint64_t start, uint64_t sequence, uint64_t end) const;
    void growAhead(uint64_t end);
    // With m_Mutex held: grows the file (and the mapping) to at least `target`; false when the
    // file cannot grow or a window cannot be mapped. The window `ownWindow` (the one the
    // caller's own unstored record lies in, or kNoWindow) is kept whatever its grace period.
    static constexpr uint64_t kNoWindow = ~uint64_t(0);
    bool growTo(uint64_t target, uint64_t ownWindow = kNoWindow);
    // Slow mode: growTo, unless the last attempt failed less than the retry interval ago.
    bool growIfDue(uint64_t target);
    // With m_Mutex held: notes a file shorter than what was grown, or (after growth from
    // `grownBefore`) one whose content before the growth became a hole; true when it is.
    bool noticeCut(uint64_t grownBefore = 0);
    bool mapWindowsUpTo(uint64_t end, uint64_t ownWindow);
    void prefault(uint64_t from, uint64_t to);
    // Unmaps a part of each retired window whose grace period is over, or all of it.
    void unmapRetiredWindows(uint64_t ownWindow, bool whole = false);
    void unmapWindow(Window* window);
    unsigned char* locate(uint64_t offset) const;
    // With m_Mutex held: the status of a record that finds no room.
    Status noRoom() const { return m_AtCapacity ? Status::Full : Status::Lost; }
    // With m_Mutex held.
    void enterSlowMode();
    void leaveSlowModeIfPossible();

    // Slow-mode flag, offset of the next record, sequence of the next record. On a cache line
    // of its own: every record changes it, and nothing else there.
    alignas(64) std::atomic<uint64_t> m_Reserve{0};

    // Read by every record, written only when the file grows.
    alignas(64) const int m_Fd;
    const unsigned int m_StrideShift;
    const unsigned int m_StepShift;
    const uint64_t m_Step;
    // End of the grown, mapped and faulted part of the file.
    std::atomic<uint64_t> m_Limit{0};
    // The file offset from which stored bytes may not have reached the file (it was cut short
    // there); kNeverLost while it was not. Lowered by the SIGBUS handler.
    static constexpr uint64_t kNeverLost = ~uint64_t(0);
    std::atomic<uint64_t> m_LostFrom{kNeverLost};
    // Set by a growth that found the file cut short and grown again by its own write (the stores
    // in between went into the file, behind a hole).
    std::atomic<bool> m_CutSeen{false};
    // Set once the mapping is closed: reservations then leave the mutex alone (a child of
    // fork() may have inherited it locked).
    std::atomic<bool> m_ClosedForGood{false};
    static constexpr unsigned int kRing = 4;
    std::atomic<Window*> m_Windows[kRing] = {};
    // Under m_Mutex: per ring slot, the window that parked threads wait to store into and how
    // many they are; that window is not unmapped while they wait.
    uint64_t m_ParkedIndex[kRing] = {};
    unsigned int m_ParkedCount[kRing] = {};

    // Guards everything below, growth and the slow mode.
    alignas(64) Mutex m_Mutex;
    uint64_t m_Grown;
    uint64_t m_NextWindow;
    bool m_SlowMode;
    // Set by a growth that found the ring slot of the next window still taken by a window a
    // thread may yet be storing into: growth is retried, records are not lost.
    bool m_WindowBusy = false;
    bool m_Closing;
    bool m_Closed;
    // Slow mode: the earliest time (monotonic milliseconds) growth is tried again.
    uint64_t m_NextGrowth = 0;
    // RLIMIT_FSIZE as last read.
    uint64_t m_SizeLimit = 0;
    // The most the file may hold (0: no bound), and whether growth reached it.
    uint64_t m_Capacity = 0;
    bool m_AtCapacity = false;
    // Slow mode: the end of the grown file when it began, and the ticket of the grace period
    // after which no thread that got its place before is left.
    uint64_t m_SlowLimit;
    uint64_t m_SlowTicket;
    // Slow mode: whether the end of the content is known yet, the end, the next sequence.
    bool m_ContentKnown;
    uint64_t m_ContentEnd;
    uint64_t m_SlowSequence;
};

}  // namespace qel::base::os
