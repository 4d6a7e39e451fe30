#include "os/AppendMapping.h"

#include <errno.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>

#include "os/Clock.h"
#include "os/ReadSection.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace qel::base::os {

namespace {

// The reservation word: bit 63 slow mode, bits 24-62 the offset of the next record, bits 0-23
// its sequence number. Only the low 8 bits of the sequence are used by the callers, so the
// grower takes multiples of 256 off it at every step, long before it could reach the offset.
constexpr unsigned int kSequenceBits = 24;
constexpr uint64_t kSequenceMask = (uint64_t(1) << kSequenceBits) - 1;
constexpr uint64_t kSlowBit = uint64_t(1) << 63;
constexpr uint64_t kSequenceKept = 0xFF;
// Largest content: the offset field, less room for the last records.
constexpr uint64_t kMaxContent = (uint64_t(1) << 39) - (uint64_t(1) << 20);

constexpr unsigned int kDefaultStepShift = 17;  // 128 KiB
// Windows of 8 MiB move along the file in every process, 64-bit too: only the windows that
// records may still go to stay mapped, so the pages the process holds of its file stay a few
// windows whatever the file's size. A retired window is unmapped a part at a time, one part
// per growth, so that no call pays for unmapping a whole window.
constexpr unsigned int kDefaultStrideShift = 23;
constexpr size_t kUnmapChunk = 1024 * 1024;
// Whether the file was cut short, and the file size limit, are looked at again whenever the
// file has grown by this much (and whenever the limit read last is reached).
constexpr unsigned int kCheckShift = 17;  // 128 KiB
// Windows overlap by more than the largest record (a 64 KiB message with storage header).
constexpr uint64_t kOverlap = 128 * 1024;

// Offsets are 64 bits wide in every process (the *64 calls), so a 32-bit one can go past 2 GiB.

// Zeros the file is grown with; never written.
constexpr size_t kZeroChunk = 64 * 1024;
unsigned char s_Zeros[kZeroChunk];
constexpr size_t kMaxZeroChunks = 64;

// File systems whose mapped pages never need new blocks once the zeros are written.
constexpr long kExtMagic = 0xEF53;
constexpr long kXfsMagic = 0x58465342;
constexpr long kTmpfsMagic = 0x01021994;

std::atomic<uint64_t> s_TestStride{0};
std::atomic<size_t> s_TestStep{0};

// Slow mode tries to grow the file again at most this often: a failing growth on a nearly full
// ext4 takes milliseconds, behind the mutex every thread waits on.
constexpr int kGrowthRetryMs = 100;
std::atomic<int> s_GrowthRetryMs{kGrowthRetryMs};

// The file may grow up to here without the kernel raising SIGXFSZ.
uint64_t fileSizeLimit() {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return ~uint64_t(0);
    return static_cast<uint64_t>(limit.rlim_cur);
}

// The windows of every mapping, for the SIGBUS handler: a free slot has begin 0. A slot is
// filled before any record can be stored into its window and emptied only after the grace
// period in which the last store ended, so a fault inside a window always finds its slot whole.
struct RescueSlot {
    std::atomic<uintptr_t> begin{0};
    std::atomic<size_t> length{0};
    std::atomic<uint64_t> fileOffset{0};
    std::atomic<std::atomic<uint64_t>*> lostFrom{nullptr};
};
constexpr size_t kRescueSlots = 256;
RescueSlot s_Rescue[kRescueSlots];
uintptr_t s_PageMask = 0;
struct sigaction s_PreviousBusHandler;

// Anonymous memory over [at, at + length) of a window, in place: the stores of other threads
// into it may go on, their bytes go nowhere. The system call itself (also in the signal
// handler): a sanitizer's mmap would count the replacement as a store that races with theirs.
void* replaceWithAnonymous(void* at, size_t length) {
#ifdef SYS_mmap2
    const long number = SYS_mmap2;
#else
    const long number = SYS_mmap;
#endif
    return reinterpret_cast<void*>(
        ::syscall(number, at, length, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0));
}

// In the signal handler: a store into a page of a window beyond the end of its file. The rest
// of the window becomes anonymous memory, and the store is done again there.
bool rescueStore(uintptr_t address) {
    for (RescueSlot& slot : s_Rescue) {
        const uintptr_t begin = slot.begin.load(std::memory_order_acquire);
        if (begin == 0 || address < begin)
            continue;
        const size_t length = slot.length.load(std::memory_order_acquire);
        if (address - begin >= length)
            continue;
        const uintptr_t page = address & ~s_PageMask;
        std::atomic<uint64_t>* lostFrom = slot.lostFrom.load(std::memory_order_acquire);
        const uint64_t offset = slot.fileOffset.load(std::memory_order_relaxed) + (page - begin);
        // Marked before the memory is replaced, so that every store that lands in it is seen.
        uint64_t current = lostFrom->load(std::memory_order_relaxed);
        while (offset < current &&
               !lostFrom->compare_exchange_weak(current, offset, std::memory_order_seq_cst)) {
        }
        return replaceWithAnonymous(reinterpret_cast<void*>(page), begin + length - page) ==
               reinterpret_cast<void*>(page);
    }
    return false;
}

void onBusError(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    const bool rescued = info != nullptr && info->si_code > 0 &&
                         rescueStore(reinterpret_cast<uintptr_t>(info->si_addr));
    errno = savedErrno;
    if (rescued)
        return;
    const struct sigaction& previous = s_PreviousBusHandler;
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(signal, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
    } else {
        // The default action: a fault happens again when the instruction is repeated, a signal
        // sent by a process is raised again (it waits until this handler returns).
        struct sigaction fallback = {};
        fallback.sa_handler = SIG_DFL;
        ::sigaction(SIGBUS, &fallback, nullptr);
        if (info == nullptr || info->si_code <= 0)
            ::raise(SIGBUS);
    }
}

void installBusHandler() {
    static const bool installed = [] {
        s_PageMask = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)) - 1;
        struct sigaction action = {};
        action.sa_sigaction = &onBusError;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
        sigemptyset(&action.sa_mask);
        return ::sigaction(SIGBUS, &action, &s_PreviousBusHandler) == 0;
    }();
    (void)installed;
}

void registerWindow(unsigned char* addr, size_t length, uint64_t fileOffset,
                    std::atomic<uint64_t>* lostFrom) {
    for (RescueSlot& slot : s_Rescue) {
        uintptr_t expected = 0;
        if (slot.begin.load(std::memory_order_relaxed) != 0 ||
            !slot.begin.compare_exchange_strong(expected, ~uintptr_t(0)))
            continue;
        slot.length.store(length, std::memory_order_relaxed);
        slot.fileOffset.store(fileOffset, std::memory_order_relaxed);
        slot.lostFrom.store(lostFrom, std::memory_order_relaxed);
        slot.begin.store(reinterpret_cast<uintptr_t>(addr), std::memory_order_release);
        return;
    }
}

void unregisterWindow(unsigned char* addr) {
    for (RescueSlot& slot : s_Rescue) {
        if (slot.begin.load(std::memory_order_relaxed) == reinterpret_cast<uintptr_t>(addr)) {
            slot.length.store(0, std::memory_order_release);
            slot.begin.store(0, std::memory_order_release);
            return;
        }
    }
}

unsigned int log2(uint64_t value) {
    unsigned int shift = 0;
    while ((uint64_t(1) << (shift + 1)) <= value)
        ++shift;
    return shift;
}

uint64_t pageSize() {
    static const uint64_t size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return size;
}

bool mappableFileSystem(int fd) {
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return false;
    const long type = static_cast<long>(fs.f_type);
    return type == kExtMagic || type == kXfsMagic || type == kTmpfsMagic;
}

}  // namespace

struct AppendMapping::Window {
    uint64_t index;
    uint64_t base;
    size_t length;
    unsigned char* addr;
    // Set once no new record can start in this window; unmapped when the grace period of the
    // ticket is over.
    bool retiring;
    uint64_t ticket;
    // Bytes from the start already unmapped.
    size_t unmapped;
};

void AppendMapping::setGeometryForTesting(uint64_t windowStride, size_t step) {
    s_TestStride.store(windowStride);
    s_TestStep.store(step);
}

void AppendMapping::setGrowthRetryForTesting(int milliseconds) {
    s_GrowthRetryMs.store(milliseconds < 0 ? kGrowthRetryMs : milliseconds);
}

std::unique_ptr<AppendMapping> AppendMapping::create(int fd, uint64_t capacity) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !mappableFileSystem(fd))
        return nullptr;
    installBusHandler();
    const size_t testStep = s_TestStep.load();
    const uint64_t testStride = s_TestStride.load();
    const size_t step = testStep != 0 ? testStep : size_t(1) << kDefaultStepShift;
    // A process short of address space gets smaller windows.
    for (uint64_t stride = testStride != 0 ? testStride : uint64_t(1) << kDefaultStrideShift;
         stride >= 4 * step && stride >= (uint64_t(1) << 20); stride /= 4) {
        std::unique_ptr<AppendMapping> mapping(new AppendMapping(fd, stride, step));
        mapping->m_Capacity = capacity;
        bool grown;
        int error;
        {
            ScopedLock lock(mapping->m_Mutex);
            grown =
                mapping->growTo(capacity != 0 ? std::min<uint64_t>(2 * step, capacity) : 2 * step);
            error = errno;
        }
        if (grown)
            return mapping;
        mapping.reset();
        // The zeros go again; the file is as it was.
        if (ftruncate(fd, 0) != 0 || error != ENOMEM)
            return nullptr;
    }
    return nullptr;
}

AppendMapping::AppendMapping(int fd, uint64_t stride, size_t step)
    : m_Fd(fd),
      m_StrideShift(log2(stride)),
      m_StepShift(log2(step)),
      m_Step(step),
      m_Mutex("AppendMapping"),
      m_Grown(0),
      m_NextWindow(0),
      m_SlowMode(false),
      m_Closing(false),
      m_Closed(false),
      m_SlowLimit(0),
      m_SlowTicket(0),
      m_ContentKnown(true),
      m_ContentEnd(0),
      m_SlowSequence(0) {}

AppendMapping::~AppendMapping() {
    for (std::atomic<Window*>& slot : m_Windows) {
        if (Window* window = slot.exchange(nullptr))
            unmapWindow(window);
    }
}

void AppendMapping::unmapWindow(Window* window) {
    unregisterWindow(window->addr);
    munmap(window->addr + window->unmapped, window->length - window->unmapped);
    delete window;
}

AppendMapping::Reservation AppendMapping::reserve(size_t size) {
    const uint64_t limit = m_Limit.load(std::memory_order_acquire);
    const uint64_t word =
        m_Reserve.fetch_add((uint64_t(size) << kSequenceBits) | 1, std::memory_order_acq_rel);
    if ((word & kSlowBit) != 0)
        return slowReserve(size, true, 0, 0);
    const uint64_t start = word >> kSequenceBits;
    const uint64_t end = start + size;
    const uint64_t sequence = word & kSequenceMask;
    if (end > limit)
        return slowReserve(size, false, start, sequence);
    const uint64_t index = start >> m_StrideShift;
    Window* window = m_Windows[index % kRing].load(std::memory_order_acquire);
    if (window == nullptr || window->index != index)
        return {Status::Lost, nullptr, sequence, 0, false};
    return {Status::Ready, window->addr + (start - window->base), sequence, end,
            (start >> m_StepShift) != (end >> m_StepShift)};
}

AppendMapping::Reservation AppendMapping::slowReserve(size_t size, bool sawSlowMode, uint64_t start,
                                                      uint64_t sequence) {
    // Records that came after the close leave the mutex alone: a child of fork() may have
    // inherited it locked. Only threads of this process that got a place before the close need
    // it, and the child has none.
    if (sawSlowMode && m_ClosedForGood.load(std::memory_order_acquire))
        return {Status::Closed, nullptr, 0, 0, false};
    ScopedLock lock(m_Mutex);
    if (sawSlowMode) {
        if (m_Closed)
            return {Status::Closed, nullptr, 0, 0, false};
        if (!m_SlowMode)
            return reserve(size);  // slow mode ended after this thread's add
        // The adds of slow mode are of no use; keep the word from filling up.
        m_Reserve.store(kSlowBit, std::memory_order_relaxed);
        const uint64_t own = m_SlowSequence++;
        // A file of bounded size waits for the record that tells where its content ends.
        if (!m_ContentKnown && !m_Closing && m_Capacity != 0)
            return {Status::Full, nullptr, own, 0, false};
        if (m_Closing || !m_ContentKnown)
            return {noRoom(), nullptr, own, 0, false};
        const uint64_t at = m_ContentEnd;
        // A step of room more, so that reservation can become lock-free again.
        if (m_Grown < at + size + m_Step)
            growIfDue(at + size + m_Step);
        if (at + size > m_Grown)
            return {noRoom(), nullptr, own, 0, false};
        m_ContentEnd = at + size;
        leaveSlowModeIfPossible();
        return {Status::Ready, locate(at), own, at + size, false};
    }
    // The record's place was handed out before any slow mode that is on now.
    const uint64_t end = start + size;
    while (!m_SlowMode) {
        growTo(((end >> m_StepShift) + 2) << m_StepShift, start >> m_StrideShift);
        if (end <= m_Grown)
            return placed(start, sequence, end);
        if (!m_WindowBusy) {
            enterSlowMode();
            break;
        }
        // A thread still stores into the window whose ring slot the next one needs; it takes no
        // lock to finish, so waiting without the mutex ends. This thread holds no window while
        // it waits: parked, its section keeps no window from retiring (threads that all wait
        // here with sections older than the window's retirement would otherwise wait for each
        // other for ever).
        const uint64_t index = start >> m_StrideShift;
        const unsigned int slot = static_cast<unsigned int>(index % kRing);
        // Parked, it keeps its own window (the one its place is in) from being unmapped.
        if (m_ParkedCount[slot] == 0 || m_ParkedIndex[slot] == index) {
            m_ParkedIndex[slot] = index;
            ++m_ParkedCount[slot];
            {
                ParkedReader parked;
                m_Mutex.unlock();
                sched_yield();
                m_Mutex.lock();
            }
            --m_ParkedCount[slot];
        } else {
            m_Mutex.unlock();
            sched_yield();
            m_Mutex.lock();
        }
    }
    if (end <= m_SlowLimit)
        return placed(start, sequence, end);
    // The first record that does not fit marks the end of the content.
    if (start <= m_SlowLimit && !m_ContentKnown) {
        m_ContentKnown = true;
        m_ContentEnd = start;
    }
    // After the file, not in it: a closed mapping lets the record go the other way.
    if (m_Closed)
        return {Status::Closed, nullptr, sequence, 0, false};
    return {noRoom(), nullptr, sequence, 0, false};
}

void AppendMapping::growAhead(uint64_t end) {
    ScopedLock lock(m_Mutex);
    if (m_SlowMode || m_Closed)
        return;
    // Multiples of 256 off the sequence keep its low byte; no slow mode can begin meanwhile.
    const uint64_t word = m_Reserve.load(std::memory_order_relaxed);
    const uint64_t surplus = word & kSequenceMask & ~kSequenceKept;
    if (surplus != 0)
        m_Reserve.fetch_sub(surplus, std::memory_order_relaxed);
    const uint64_t target = ((end >> m_StepShift) + 2) << m_StepShift;
    // A busy window is only a delay: the next record beyond the limit grows the file again.
    if (m_Grown < target && !growTo(target) && !m_WindowBusy)
        enterSlowMode();
}

bool AppendMapping::growIfDue(uint64_t target) {
    const uint64_t now = clock::monotonicMilliseconds();
    if (now < m_NextGrowth)
        return false;
    if (growTo(target))
        return true;
    m_NextGrowth = now + static_cast<uint64_t>(s_GrowthRetryMs.load(std::memory_order_relaxed));
    return false;
}

bool AppendMapping::noticeCut(uint64_t grownBefore) {
    struct stat st;
    if (fstat(m_Fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < m_Grown) {
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        uint64_t current = m_LostFrom.load(std::memory_order_relaxed);
        while (size < current && !m_LostFrom.compare_exchange_weak(current, size)) {
        }
        return true;
    }
    // Cut between the check before a growth and its write: the write made the file long again,
    // and what was grown before is a hole now (the zeros written there were data).
    if (grownBefore != 0 && lseek64(m_Fd, static_cast<off64_t>(grownBefore - 1), SEEK_DATA) !=
                                static_cast<off64_t>(grownBefore - 1)) {
        m_CutSeen.store(true, std::memory_order_release);
        return true;
    }
    return false;
}

bool AppendMapping::growTo(uint64_t target, uint64_t ownWindow) {
    m_WindowBusy = false;
    unmapRetiredWindows(ownWindow);
    // Growing a file that was cut short would leave a hole of zeros where it was cut.
    const bool check = m_Grown == 0 || (m_Grown >> kCheckShift) != (target >> kCheckShift);
    if (cutShort() || (check && noticeCut()))
        return false;
    if (check || m_Grown + m_Step > m_SizeLimit)
        m_SizeLimit = fileSizeLimit();
    struct iovec zeros[kMaxZeroChunks];
    while (m_Grown < target) {
        if (m_Capacity != 0 && m_Grown >= m_Capacity) {
            m_AtCapacity = true;
            return false;
        }
        if (m_Grown + m_Step > kMaxContent || m_Grown >= m_SizeLimit)
            return false;
        // Up to the file size limit, not past it: a write that starts there raises SIGXFSZ.
        const uint64_t room = std::min(m_SizeLimit, m_Capacity != 0 ? m_Capacity : kMaxContent);
        const size_t length = static_cast<size_t>(std::min<uint64_t>(m_Step, room - m_Grown));
        size_t chunks = 0;
        for (size_t at = 0; at < length; at += kZeroChunk)
            zeros[chunks++] = {s_Zeros, std::min(kZeroChunk, length - at)};
        // Writing the zeros makes the file system reserve the blocks: a full disk fails here.
        ssize_t written;
        do {
            written =
                pwritev64(m_Fd, zeros, static_cast<int>(chunks), static_cast<off64_t>(m_Grown));
        } while (written < 0 && errno == EINTR);
        if (written <= 0 || (check && noticeCut(m_Grown)))
            return false;
        const uint64_t to = m_Grown + static_cast<uint64_t>(written);
        if (!mapWindowsUpTo(to, ownWindow))
            return false;
        prefault(m_Grown, to);
        m_Grown = to;
        m_Limit.store(to, std::memory_order_release);
        if (static_cast<uint64_t>(written) < m_Step)
            return m_Grown >= target;
    }
    return true;
}

bool AppendMapping::mapWindowsUpTo(uint64_t end, uint64_t ownWindow) {
    const uint64_t last = (end - 1) >> m_StrideShift;
    const uint64_t stride = uint64_t(1) << m_StrideShift;
    for (; m_NextWindow <= last; ++m_NextWindow) {
        std::atomic<Window*>& slot = m_Windows[m_NextWindow % kRing];
        // The window that had the slot must be gone; a thread that stays inside a read section
        // for very long (preempted while storing) holds the file from growing until it leaves.
        if (slot.load(std::memory_order_relaxed) != nullptr)
            unmapRetiredWindows(ownWindow, true);
        if (slot.load(std::memory_order_relaxed) != nullptr) {
            m_WindowBusy = true;
            return false;
        }
        const size_t length = static_cast<size_t>(stride + kOverlap);
        void* addr = mmap64(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, m_Fd,
                            static_cast<off64_t>(m_NextWindow << m_StrideShift));
        if (addr == MAP_FAILED)
            return false;
        registerWindow(static_cast<unsigned char*>(addr), length, m_NextWindow << m_StrideShift,
                       &m_LostFrom);
        slot.store(new Window{m_NextWindow, m_NextWindow << m_StrideShift, length,
                              static_cast<unsigned char*>(addr), false, 0, 0},
                   std::memory_order_release);
        if (m_NextWindow >= 2) {
            Window* old = m_Windows[(m_NextWindow - 2) % kRing].load(std::memory_order_relaxed);
            old->retiring = true;
            old->ticket = startGracePeriod();
        }
    }
    return true;
}

void AppendMapping::unmapRetiredWindows(uint64_t ownWindow, bool whole) {
    for (std::atomic<Window*>& slot : m_Windows) {
        Window* window = slot.load(std::memory_order_relaxed);
        // The caller's own section holds no window but the one of its own record, if it has one
        // still to store; other threads' sections are waited for.
        const unsigned int at = static_cast<unsigned int>(&slot - m_Windows);
        if (window == nullptr || !window->retiring || window->index == ownWindow ||
            (m_ParkedCount[at] != 0 && m_ParkedIndex[at] == window->index) ||
            !gracePeriodOverForOthersAndParked(window->ticket))
            continue;
        // Unmapping the pages a window has in use takes time in proportion: a part per call.
        if (!whole && window->length - window->unmapped > kUnmapChunk) {
            munmap(window->addr + window->unmapped, kUnmapChunk);
            window->unmapped += kUnmapChunk;
            continue;
        }
        slot.store(nullptr, std::memory_order_relaxed);
        unmapWindow(window);
    }
}

void AppendMapping::prefault(uint64_t from, uint64_t to) {
    const uint64_t page = pageSize();
    const uint64_t first = from >> m_StrideShift;
    const uint64_t last = (to - 1) >> m_StrideShift;
    // The window before the first one reaches into it by the overlap.
    for (uint64_t index = first == 0 ? 0 : first - 1; index <= last; ++index) {
        Window* window = m_Windows[index % kRing].load(std::memory_order_relaxed);
        if (window == nullptr || window->index != index)
            continue;
        const uint64_t lo = std::max(from, window->base) & ~(page - 1);
        const uint64_t hi = std::min((to + page - 1) & ~(page - 1), window->base + window->length);
        if (lo >= hi)
            continue;
        unsigned char* begin = window->addr + (lo - window->base);
        if (madvise(begin, static_cast<size_t>(hi - lo), MADV_POPULATE_WRITE) == 0)
            continue;
        // Older kernels: touch every page with a store that keeps its bytes (the first page may
        // hold the end of a record another thread is storing).
        for (uint64_t at = 0; at < hi - lo; at += page)
            __atomic_fetch_or(begin + at, static_cast<unsigned char>(0), __ATOMIC_RELAXED);
    }
}

AppendMapping::Reservation AppendMapping::placed(uint64_t start, uint64_t sequence,
                                                 uint64_t end) const {
    // A parked thread's window stays mapped while it waits; should it be gone all the same, the
    // record is lost rather than stored into memory that is no longer the file.
    const uint64_t index = start >> m_StrideShift;
    const Window* window = m_Windows[index % kRing].load(std::memory_order_relaxed);
    if (window == nullptr || window->index != index)
        return {Status::Lost, nullptr, sequence, 0, false};
    return {Status::Ready, window->addr + (start - window->base), sequence, end, false};
}

unsigned char* AppendMapping::locate(uint64_t offset) const {
    Window* window = m_Windows[(offset >> m_StrideShift) % kRing].load(std::memory_order_relaxed);
    return window->addr + (offset - window->base);
}

void AppendMapping::enterSlowMode() {
    const uint64_t word = m_Reserve.fetch_or(kSlowBit, std::memory_order_seq_cst);
    m_SlowMode = true;
    m_SlowLimit = m_Grown;
    m_SlowTicket = startGracePeriod();
    m_SlowSequence = word & kSequenceMask;
    const uint64_t next = (word & ~kSlowBit) >> kSequenceBits;
    // Every place handed out fits: the content goes on from the next one. Otherwise the first
    // record that does not fit will say where the content ends.
    m_ContentKnown = next <= m_SlowLimit;
    m_ContentEnd = m_ContentKnown ? next : 0;
}

void AppendMapping::leaveSlowModeIfPossible() {
    if (m_Closing || !m_ContentKnown || m_Grown < m_ContentEnd + m_Step ||
        !gracePeriodOver(m_SlowTicket))
        return;
    m_Reserve.store((m_ContentEnd << kSequenceBits) | (m_SlowSequence & kSequenceKept),
                    std::memory_order_seq_cst);
    m_SlowMode = false;
}

bool AppendMapping::closeForAppending(uint64_t& end, uint64_t& nextSequence) {
    ScopedLock lock(m_Mutex);
    if (!m_Closed) {
        if (!m_SlowMode)
            enterSlowMode();
        if (!m_ContentKnown)
            return false;
        m_Closed = true;
        m_ClosedForGood.store(true, std::memory_order_release);
    }
    end = m_ContentEnd;
    nextSequence = m_SlowSequence;
    return true;
}

void AppendMapping::raiseCapacity(uint64_t more) {
    ScopedLock lock(m_Mutex);
    m_Capacity += more;
    m_AtCapacity = false;
    m_NextGrowth = 0;
}

uint64_t AppendMapping::closeAfterCut() {
    // Slow-mode records leave the mutex alone from here on: a thread that finds no room keeps
    // taking it, and could keep this one from it for long.
    m_ClosedForGood.store(true, std::memory_order_release);
    ScopedLock lock(m_Mutex);
    if (!m_Closed) {
        if (!m_SlowMode)
            enterSlowMode();
        m_Closed = true;
        // A record that got its place before may be stored much later (its thread preempted),
        // when the file written on from its new end has grown over that place again: from here
        // on such stores go into anonymous memory and count as lost.
        m_LostFrom.store(0, std::memory_order_seq_cst);
        for (std::atomic<Window*>& slot : m_Windows) {
            if (Window* window = slot.load(std::memory_order_relaxed))
                replaceWithAnonymous(window->addr + window->unmapped,
                                     window->length - window->unmapped);
        }
    }
    return m_SlowSequence;
}

uint64_t AppendMapping::close(uint64_t& nextSequence) {
    {
        ScopedLock lock(m_Mutex);
        if (!m_Closed && !m_Closing) {
            if (!m_SlowMode)
                enterSlowMode();
            m_Closing = true;
        }
    }
    // Every thread that got a place before is done storing once this returns.
    waitForReaders();
    ScopedLock lock(m_Mutex);
    if (!m_Closed) {
        m_Closed = true;
        m_ClosedForGood.store(true, std::memory_order_release);
        if (!m_ContentKnown) {
            m_ContentKnown = true;
            m_ContentEnd = m_SlowLimit;
        }
    }
    m_Limit.store(0, std::memory_order_relaxed);
    for (std::atomic<Window*>& slot : m_Windows) {
        if (Window* window = slot.exchange(nullptr))
            unmapWindow(window);
    }
    noticeCut();
    nextSequence = m_SlowSequence;
    return m_ContentEnd;
}

}  // namespace qel::base::os
