#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>

#include "log/output/LogContentQueue.h"
#include "log/output/LogStream.h"

namespace qel::base::os {
class AppendMapping;
}

namespace qel::base::log {

// Writes every message into a file (truncated when opened). A message is in the page cache, so
// it survives the process being killed, when write() returns.
//
// A regular file on a file system that allows it is written through a shared mapping
// (os/AppendMapping.h): no system call per message, threads store their messages at once, and
// the file, grown in steps, is cut back to its content when the stream ends. Every other output
// (a FIFO, a device, a file system that cannot be mapped safely) gets one write(2) per message.
//
// A killed process leaves whole messages and zero bytes: zeros at the end (the part the file
// had grown ahead), and zero-filled holes between whole messages, each the place a thread had
// reserved for a message it had not stored yet (threads store at once, so later messages may be
// whole while an earlier place stays empty). A message's first bytes are stored last, so a
// message a thread was storing leaves no valid message start either. DLT readers skip zeros and
// look for the next message start; a hole is never followed by part of a message.
//
// A regular file is locked (flock) while a stream writes it: a stream of a second process on
// the same path (a second instance of the application) finds the lock, leaves the file as it
// is, writes nothing and counts every message as lost (isOpen() is false), and says so at
// ERROR. The lock is advisory: it keeps the library's own processes apart, not others.
//
// Another process may cut the file short while it is written (truncate, `: > file`,
// logrotate's copytruncate). The stream survives that: messages stored after the cut that did
// not reach the file are counted as lost, the cut is reported once at ERROR, and messages go on
// at the file's new end with write(2) in append mode.
//
// A file size limit (RLIMIT_FSIZE) is a full disk: nothing is written at or past it, so the
// kernel never raises SIGXFSZ.
//
// A message is in the file whole or not at all: a short or failed write into a regular file
// (full file system, file size limit) is rolled back to the end of the last whole message, and
// a mapped file that cannot grow keeps the messages that fit. Every message that did not get
// into the output is counted (lostMessages), and the next message that gets through reports
// the count at ERROR. A file that cannot be opened makes the stream write nothing, and every
// message counts as lost.
//
// A FIFO is opened without blocking and written without blocking, with SIGPIPE held off:
// - no reader: the open fails; messages are lost (counted) until a reader is there, which the
//   stream looks for again at most every 100 ms, when messages arrive;
// - a full FIFO: a message waits up to 100 ms for room, then is lost; while the reader stays
//   stalled, further messages are lost without waiting;
// - the reader leaves: the message is lost, the FIFO closed, and a new reader is looked for.
// A message larger than the FIFO's atomic write size that could only be written in part would
// leave the reader out of step for good, so the FIFO is then closed (the reader sees the end of
// the stream) and opened again for the next reader.
//
// Processes and files: two processes cannot share the reservations of one mapping, so before
// the process forks every mapped file is cut back to its content and written with write(2) in
// append mode from then on, by parent and child alike (posix_spawn and vfork do not fork this
// way). A new stream on the file of an older one takes it over: the older one writes nothing
// more and leaves the file alone when it ends.
class LogFileStream : public LogStream {
public:
    LogFileStream(boost::shared_ptr<LogContentQueue> queue, const std::string& path,
                  bool withStorageHeader);
    ~LogFileStream() override;

    bool isConnected() override { return true; }
    void write(const char* data, size_t length) override;
    bool serialisesOwnWrites() const override { return true; }

    bool isOpen() const;
    // Whether messages go through a shared mapping of the file.
    bool isMapped() const;

    // Test hook: whether streams created later may map their file (true by default).
    static void setMappingForTesting(bool allowed);

private:
    enum class Kind { Unopenable, Regular, Fifo, Other };
    friend struct FileStreamRegistry;

    // Opens the path without blocking; with the mutex held once the stream is attached.
    void open(bool first);
    // Truncates a regular file, taking it over from older streams on it, and maps it.
    void takeOverFile();
    // Another process holds the file's lock: write nothing into it.
    void refuseLockedFile();
    // A newer stream took the file over: write nothing more into it.
    void abandonFile();
    // The mapped file was cut short from outside: append with write(2) from now on.
    void continueAfterCut();
    // Before fork(): cut the mapped file back to its content and append with write(2).
    void appendFromNowOn();
    // With the mutex held.
    void appendFrom(uint64_t end, uint64_t nextCounter);
    void writeUnmapped(const char* data, size_t length);
    // Opens the FIFO again if a reader may have come; with the mutex held.
    bool reopenFifo();
    // Writes the whole frame; false when it did not get into the output whole.
    bool deliver(const unsigned char* bytes, size_t size);
    bool deliverToFifo(const unsigned char* bytes, size_t size);
    // Whether `size` more bytes stay within RLIMIT_FSIZE.
    bool fitsSizeLimit(size_t size) const;
    // Takes the `written` bytes of a message that failed midway out of the file again.
    void rollBack(size_t written);
    void closeOutput();

    std::string m_Path;
    int m_Fd;
    Kind m_Kind;
    bool m_WithStorageHeader;
    dev_t m_Device;
    ino_t m_Inode;
    // Set before the stream is attached, kept until it is destroyed (a closed mapping answers
    // every reservation with Closed).
    std::unique_ptr<os::AppendMapping> m_Mapping;
    // The mapping was closed and the file is appended to with write(2).
    bool m_Appending;
    std::atomic<bool> m_Abandoned{false};
    std::atomic<bool> m_CutHandled{false};
    // Set while the stream turns from the mapping to write(2) after a cut.
    std::atomic<bool> m_CutPending{false};
    // FIFO: the earliest time (monotonic milliseconds) to look for a reader again.
    uint64_t m_NextOpenAttempt;
    // FIFO: the last message found the FIFO full for the whole wait.
    bool m_Stalled;
    // Guards the write(2) way. Not recursive (nothing logs while holding it), so that the child
    // of fork() can release the one it inherits from the fork handler.
    mutable std::mutex m_Mutex;
};

}  // namespace qel::base::log
