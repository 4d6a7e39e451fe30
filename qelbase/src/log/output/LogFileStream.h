#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "log/output/LogContentQueue.h"
#include "log/output/LogStream.h"

namespace qel::base::os {
class AppendMapping;
}

namespace qel::base::log {

// What the file output does with its files (section "main": file_keep, file_max_size,
// storage_clock).
struct FileOptions {
    // Earlier files kept at start and at rotation (PATH.1 newest ... PATH.keep oldest); 0
    // truncates PATH at start instead.
    unsigned int keep = 1;
    // Bytes after which the output moves on to a fresh PATH; 0: no limit.
    uint64_t maxSize = 0;
    // The storage header's time from the wall clock instead of the monotonic clock.
    bool realtimeClock = false;

    // The settings of section "main"; a value that is not valid keeps the default, with a WARN.
    static FileOptions fromConfiguration();
};

// Writes every message into a file. A message is in the page cache, so it survives the process
// being killed, when write() returns.
//
// Files (FileOptions, section "main"): at start an existing PATH is moved to PATH.1 (PATH.1 to
// PATH.2 and so on up to the kept count; keep 0 truncates PATH instead). With a maximum size the
// stream moves on to a fresh PATH when the next message would pass it, moving the older files
// along the same way: the fresh file is made and locked under a name of this process's own and
// renamed into place last, so a kill at any moment leaves every file whole, and a directory that
// cannot be written (or a full disk) leaves the messages in the current file, reported at ERROR
// and tried again a second later. Each fresh file begins with the context announcements and
// thread names the stream has written before, so it names its contexts alone. Writers that find
// the file full wait for the move and go on in the fresh file: nothing is lost to it. A file
// written with write(2) moves on by the bytes written; after a fork (parent and child append to
// one file) files are no longer moved on.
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
    LogFileStream(boost::shared_ptr<LogContentQueue> queue, const std::string& path,
                  bool withStorageHeader, const FileOptions& options);
    ~LogFileStream() override;

    bool isConnected() override { return true; }
    void write(const char* data, size_t length) override;
    bool serialisesOwnWrites() const override { return true; }

    bool isOpen() const;
    // True when another process holds the file's lock, which is why nothing is written.
    bool lockedByAnotherProcess() const { return m_LockedElsewhere; }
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
    void continueAfterCut(os::AppendMapping* mapping);
    // With the file open and locked: maps it (or prepares write(2) in append mode).
    void mapFile();
    // The file the stream writes from now on.
    void useFile(int fd);
    // Moves PATH to PATH.1 (and the older ones along, up to the kept count) and puts a fresh,
    // locked file in its place; its descriptor, or -1 with errno when nothing was moved.
    int shiftAndCreate();
    // A writer found `full` at its capacity: moves on to a fresh file, unless another writer
    // did so already.
    void rotate(os::AppendMapping* full);
    // With the mutex held: the same for a file written with write(2).
    void rotateUnmapped();
    // With the mutex held: whether moving on may be tried now (not too soon after a failure).
    bool rotationDue();
    void rotationFailed(int error);
    // With the mutex held: releases retired mappings no thread can store into any more.
    void releaseRetired();
    uint64_t capacity() const;
    // Announcements and thread names seen, written again at the start of every fresh file.
    void notePreamble(const char* data, size_t length);
    void keepPiece(std::map<std::string, std::string>& pieces, const std::string& key,
                   const char* data, size_t length);
    // With the mutex held, before the fresh file is published.
    void writePreamble();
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

    const FileOptions m_Options;
    std::string m_Path;
    int m_Fd;
    Kind m_Kind;
    bool m_LockedElsewhere = false;
    bool m_WithStorageHeader;
    dev_t m_Device;
    ino_t m_Inode;
    // Set before the stream is attached, kept until it is destroyed (a closed mapping answers
    // every reservation with Closed).
    std::unique_ptr<os::AppendMapping> m_Mapping;
    // The mapping writers use, read without a lock (m_Mapping's, changed at rotation).
    std::atomic<os::AppendMapping*> m_Live{nullptr};
    // Mappings of files the stream moved on from, with the grace period after which no thread
    // stores into them any more, and their descriptors.
    struct Retired {
        std::unique_ptr<os::AppendMapping> mapping;
        int fd;
        uint64_t ticket;
    };
    std::vector<Retired> m_Retired;
    // Guards the pieces below (the preamble of every fresh file).
    mutable std::mutex m_PreambleMutex;
    std::map<std::string, std::string> m_Announcements;
    std::map<std::string, std::string> m_ThreadNames;
    uint64_t m_PreambleBytes = 0;
    // With the mutex: bytes written with write(2) into the file of the moment, and the earliest
    // time (monotonic milliseconds) to try moving on again after a failure.
    uint64_t m_Written = 0;
    uint64_t m_NextRotation = 0;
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
