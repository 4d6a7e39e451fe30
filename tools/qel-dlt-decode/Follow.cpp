#include "Follow.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <vector>

namespace qel::tools {

using namespace qel::tools::dltdecode;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadSize = size_t(1) << 20;
constexpr int kPollMilliseconds = 100;
// A place the writer got stays unwritten for microseconds; one that stays so this long, with
// whole messages behind it, was left by a writer that stopped.
constexpr auto kHoleGrace = std::chrono::seconds(2);
// Without new messages for this long, open fragment sets are reported as timed out.
constexpr auto kIdleExpiry = std::chrono::seconds(5);
// The first bytes of the file, as read: a fresh run that truncated the file rewrites them.
constexpr size_t kFingerprintSize = 64;
// Holes passed whose late messages are still looked for.
constexpr size_t kMaxWatchedHoles = 64;

void pause(int milliseconds) {
    timespec t{0, milliseconds * 1000000L};
    ::nanosleep(&t, nullptr);  // a signal ends it early
}

bool readAt(int fd, uint64_t offset, size_t size, std::vector<uint8_t>& out) {
    out.resize(size);
    size_t done = 0;
    while (done < size) {
        const ssize_t n =
            ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    return done == size;
}

// Hands the messages of a hole's late content on, at their offsets in the file.
class LateMessages : public MessageHandler {
public:
    LateMessages(Runner& runner, uint64_t offset) : m_Runner(runner), m_Offset(offset) {}
    void onMessage(const RawMessage& message) override {
        RawMessage at = message;
        at.offset += m_Offset;
        m_Runner.onMessage(at);
    }
    void onProblem(const StreamProblem&) override {}

private:
    Runner& m_Runner;
    uint64_t m_Offset;
};

class Follower {
public:
    Follower(const std::string& path, Runner& runner) : m_Path(path), m_Runner(runner) {}
    ~Follower() { close(); }

    int run() {
        bool waiting = false;
        while (m_Fd < 0) {
            const int status = open();
            if (m_Fd >= 0)
                break;
            if (status >= 0)
                return status;
            if (g_Interrupted)
                return 0;
            if (!waiting)
                std::cerr << "qel-dlt-decode: waiting for " << m_Path << " to appear" << std::endl;
            waiting = true;
            pause(kPollMilliseconds);
        }
        Clock::time_point lastMessage = Clock::now();
        while (!g_Interrupted && !m_Runner.output().failed()) {
            if (replaced()) {
                if (m_Fd < 0)
                    return m_Status;
                continue;
            }
            const uint64_t messages = m_Runner.counts().messages;
            const bool progress = step();
            watchHoles();
            m_Runner.output().flush();
            if (m_Runner.counts().messages != messages)
                lastMessage = Clock::now();
            if (progress)
                continue;
            if (Clock::now() - lastMessage > kIdleExpiry && m_Runner.decoder().openSets() > 0)
                m_Runner.decoder().expireAll(m_Runner, "timed out");
            pause(kPollMilliseconds);
        }
        // What is stored when following ends is read to its end, holes passed.
        if (m_Fd >= 0 && !m_Runner.output().failed())
            finishFile();
        return 0;
    }

private:
    // -1 with m_Fd set when opened, -1 without when the path is not there (yet), or the exit
    // status when it cannot be followed.
    int open() {
        const int fd = ::open(m_Path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT)
                return -1;
            std::cerr << "qel-dlt-decode: cannot open " << m_Path << ": " << strerror(errno)
                      << std::endl;
            return 1;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            std::cerr << "qel-dlt-decode: cannot follow " << m_Path << ": "
                      << (S_ISDIR(st.st_mode) ? "it is a directory" : "not a regular file")
                      << std::endl;
            ::close(fd);
            return 1;
        }
        m_Fd = fd;
        m_Device = st.st_dev;
        m_Inode = st.st_ino;
        startOver();
        return -1;
    }

    void close() {
        if (m_Fd >= 0)
            ::close(m_Fd);
        m_Fd = -1;
    }

    // A fresh start at the beginning of the file.
    void startOver() {
        m_Splitter.reset();
        m_Fingerprint.clear();
        m_Holes.clear();
        m_Waiting = Waiting();
    }

    // Whether the path was replaced; if so, the old file is finished and the new one opened.
    bool replaced() {
        struct stat st;
        const bool renamed =
            ::stat(m_Path.c_str(), &st) != 0 || st.st_dev != m_Device || st.st_ino != m_Inode;
        if (renamed) {
            finishFile();
            m_Runner.decoder().expireAll(m_Runner, "file replaced");
            close();
            // The new file may take a moment to appear.
            while (!g_Interrupted) {
                const int status = open();
                if (m_Fd >= 0)
                    break;
                if (status >= 0) {
                    m_Status = status;
                    break;
                }
                pause(kPollMilliseconds);
            }
            return true;
        }
        if (!m_Splitter)
            return false;
        bool rewritten = ::fstat(m_Fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < position();
        if (!rewritten && !m_Fingerprint.empty()) {
            std::vector<uint8_t> now;
            rewritten = !readAt(m_Fd, 0, m_Fingerprint.size(), now) || now != m_Fingerprint;
        }
        if (!rewritten)
            return false;
        // What was left of the old content is gone with it.
        m_Splitter->finish(m_Runner);
        m_Runner.decoder().expireAll(m_Runner, "file rewritten");
        startOver();
        return true;
    }

    uint64_t position() const { return m_Splitter ? m_Splitter->offset() : 0; }

    // Reads what is there from the current position; true when it got on.
    bool step() {
        struct stat st;
        if (::fstat(m_Fd, &st) != 0)
            return false;
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        if (!m_Splitter && !begin(size))
            return false;
        const uint64_t at = position();
        if (size <= at)
            return false;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(size - at, kReadSize));
        readAt(m_Fd, at, want, m_Buffer);
        if (m_Buffer.empty())
            return false;
        const bool toTheEnd = at + m_Buffer.size() >= size;
        const size_t used =
            m_Splitter->consume(m_Buffer.data(), m_Buffer.size(), toTheEnd, m_Runner);
        takeFingerprint();
        if (!m_Splitter->stoppedAtUnwritten()) {
            m_Waiting = Waiting();
            return used > 0;
        }
        return waitAtUnwritten(at + used, m_Buffer.data() + used, m_Buffer.size() - used) ||
               used > 0;
    }

    // The framing, once the first bytes are written.
    bool begin(uint64_t size) {
        std::vector<uint8_t> first;
        readAt(m_Fd, 0, static_cast<size_t>(std::min<uint64_t>(size, 4)), first);
        if (first.size() < 4 || (first[0] == 0 && first[1] == 0 && first[2] == 0 && first[3] == 0))
            return false;
        m_Splitter = std::make_unique<StreamSplitter>(framingOf(first.data(), first.size()));
        m_Splitter->setStopAtUnwritten(true);
        m_Splitter->setTrailingZerosAreGrowth(true);
        return true;
    }

    void takeFingerprint() {
        const uint64_t consumed = position();
        if (m_Fingerprint.size() >= kFingerprintSize || m_Fingerprint.size() >= consumed)
            return;
        readAt(m_Fd, 0, static_cast<size_t>(std::min<uint64_t>(consumed, kFingerprintSize)),
               m_Fingerprint);
    }

    // At a place not written yet: whole messages behind it that stay there while it stays
    // unwritten make it a hole, passed after a while. True when it was passed.
    bool waitAtUnwritten(uint64_t at, const uint8_t* data, size_t size) {
        const size_t resume = m_Splitter->findResume(data, size);
        if (resume == 0) {
            m_Waiting = Waiting();
            return false;
        }
        const std::vector<uint8_t> hole(data, data + resume);
        if (!m_Waiting.active || m_Waiting.offset != at || m_Waiting.bytes != hole) {
            m_Waiting.active = true;
            m_Waiting.offset = at;
            m_Waiting.bytes = hole;
            m_Waiting.since = Clock::now();
            return false;
        }
        if (Clock::now() - m_Waiting.since < kHoleGrace)
            return false;
        m_Splitter->pass(data, resume, m_Runner);
        if (m_Holes.size() < kMaxWatchedHoles)
            m_Holes.push_back(Hole{at, resume});
        m_Waiting = Waiting();
        return true;
    }

    // A hole passed may still be filled by a writer that was only slow: its messages are shown
    // when they come.
    void watchHoles() {
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < m_Holes.size();) {
            Hole& hole = m_Holes[i];
            if (!readAt(m_Fd, hole.offset, static_cast<size_t>(hole.size), bytes)) {
                ++i;
                continue;
            }
            StreamSplitter late(m_Splitter->framing());
            late.setStopAtUnwritten(true);
            LateMessages handler(m_Runner, hole.offset);
            const size_t used = late.consume(bytes.data(), bytes.size(), true, handler);
            if (used == 0 || (!late.stoppedAtUnwritten() && used < bytes.size())) {
                ++i;
                continue;
            }
            m_Runner.holeFilled(hole.offset, used, used == hole.size);
            hole.offset += used;
            hole.size -= used;
            if (hole.size == 0)
                m_Holes.erase(m_Holes.begin() + static_cast<ptrdiff_t>(i));
            else
                ++i;
        }
    }

    // Reads the file to its end as it stands, passing places not written, and ends it.
    void finishFile() {
        if (!m_Splitter) {
            struct stat st;
            if (::fstat(m_Fd, &st) != 0 || !begin(static_cast<uint64_t>(st.st_size)))
                return;
        }
        m_Splitter->setStopAtUnwritten(false);
        for (;;) {
            readAt(m_Fd, position(), kReadSize, m_Buffer);
            if (m_Buffer.empty())
                break;
            m_Splitter->feed(m_Buffer.data(), m_Buffer.size(), m_Runner);
        }
        m_Splitter->finish(m_Runner);
        startOver();
    }

    struct Waiting {
        bool active = false;
        uint64_t offset = 0;
        std::vector<uint8_t> bytes;
        Clock::time_point since;
    };
    struct Hole {
        uint64_t offset;
        uint64_t size;
    };

    std::string m_Path;
    Runner& m_Runner;
    int m_Fd = -1;
    int m_Status = 0;  // of a new file that could not be opened
    dev_t m_Device = 0;
    ino_t m_Inode = 0;
    std::unique_ptr<StreamSplitter> m_Splitter;
    std::vector<uint8_t> m_Fingerprint;
    std::vector<uint8_t> m_Buffer;
    Waiting m_Waiting;
    std::vector<Hole> m_Holes;
};

}  // namespace

int followFile(const std::string& path, Runner& runner) {
    runner.setInput(path);
    Follower follower(path, runner);
    return follower.run();
}

}  // namespace qel::tools
