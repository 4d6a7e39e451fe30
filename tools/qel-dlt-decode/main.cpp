// qel-dlt-decode: DLT files, standard input or a DLT server's stream shown as text, one line per
// record, with the records of the qel logging library decoded in full.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/regex.hpp>

#include "Follow.h"
#include "Options.h"
#include "Runner.h"
#include "VersionText.h"
#include "dltdecode/Decoder.h"
#include "dltdecode/DescriptorTypes.h"
#include "dltdecode/Format.h"
#include "dltdecode/StreamSplitter.h"

namespace {

using namespace qel::tools;
using namespace qel::tools::dltdecode;
using qel::tools::g_Interrupted;

constexpr int kExitOk = 0;
// Main also returns this when standard output could not be written.
constexpr int kExitInput = 1;
constexpr int kExitOptions = 2;
constexpr size_t kReadSize = size_t(1) << 20;
// A merge refills an input when its queue is empty and then queues the messages of one such piece,
// so this sets how much of an input is held in memory at a time.
constexpr size_t kMergeReadSize = size_t(256) << 10;
// Also the step in which pump counts quiet time: ten timeouts in a row, 10 * 500 ms, reach the
// 5000 ms of the expiry below.
constexpr int kPollMilliseconds = 500;
// Without input for this long, open fragment sets of a live stream are reported as timed out.
constexpr int kIdleExpiryMilliseconds = 5000;
// Applies to one address at a time, so a host name with three silent addresses can take 15 seconds
// to fail.
constexpr int kConnectTimeoutMilliseconds = 5000;
constexpr int kReconnectMilliseconds = 1000;

// Sets a flag and nothing else, because little more is allowed inside a signal handler; the
// reading, merging and reconnecting loops test the flag between their steps.
void onSignal(int) {
    g_Interrupted = 1;
}

void installSignals() {
    struct sigaction action;
    // Zeroing the structure also leaves sa_flags at 0, which is how SA_RESTART stays off.
    memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocked read or poll returns at once.
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Opens an input; -1 with one line on standard error when it cannot be read.
int openInput(const std::string& name) {
    // Standard input is handed out as it is, so callers must not close it: readFiles and
    // MergeSource both leave descriptor 0 open.
    if (name == "-")
        return STDIN_FILENO;
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    // Opening a directory for reading succeeds and the failure would come with the first read, so
    // it is turned away here with a clearer message.
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        std::cerr << "qel-dlt-decode: cannot read " << name << ": it is a directory" << std::endl;
        return -1;
    }
    if (fd < 0)
        std::cerr << "qel-dlt-decode: cannot open " << name << ": " << strerror(errno) << std::endl;
    return fd;
}

// False also when fstat fails; readFiles then treats the descriptor as a live input.
bool isRegular(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

std::unique_ptr<StreamSplitter> splitterFor(StreamSplitter::Framing framing, bool regularFile) {
    auto splitter = std::make_unique<StreamSplitter>(framing);
    // A regular file may be one the file output writes (also without storage headers): its
    // zeros at the end are growth.
    if (regularFile)
        splitter->setTrailingZerosAreGrowth(true);
    return splitter;
}

// Reads `fd` to its end; false (with one line on standard error) when reading failed. A live
// input (a pipe, a socket) is polled, so that output is flushed, a message that waits only for
// the next one is shown and fragment sets time out while the writer is quiet.
bool pump(int fd, bool live, Runner& runner, StreamSplitter::Framing defaultFraming) {
    std::vector<uint8_t> buffer(kReadSize);
    // Stays null until the first bytes arrive, because the framing may have to be judged from
    // them. An empty input therefore never gets a splitter, hence the null tests below.
    std::unique_ptr<StreamSplitter> splitter;
    const bool regular = isRegular(fd);
    int idle = 0;
    bool ok = true;
    while (!g_Interrupted && !runner.output().failed()) {
        if (live) {
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, kPollMilliseconds);
            // A signal cut the wait short: going back to the loop condition is what notices the
            // interruption.
            if (ready < 0 && errno == EINTR)
                continue;
            // Nothing arrived for 500 ms. The splitter may now give out a message it was holding
            // back, so the flush has to come after it.
            if (ready == 0) {
                if (splitter)
                    splitter->idle(runner);
                runner.output().flush();
                idle += kPollMilliseconds;
                // Reading data is what sets idle back to 0, so after the tenth quiet poll this
                // condition is tested again at each further timeout; openSets() keeps it from
                // expiring when nothing is open.
                if (idle >= kIdleExpiryMilliseconds && runner.decoder().openSets() > 0) {
                    runner.decoder().expireAll(runner, "timed out");
                    runner.output().flush();
                }
                continue;
            }
        }
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && !live) {
            std::cerr << "qel-dlt-decode: cannot read " << runner.input() << ": " << strerror(errno)
                      << std::endl;
            ok = false;
        }
        if (n <= 0)
            break;
        idle = 0;
        if (!splitter) {
            // Storage is a default that the first piece read may overrule through framingOf.
            // Stream, as readServer passes it, is taken as it is.
            const auto framing = defaultFraming == StreamSplitter::Framing::Storage
                                     ? framingOf(buffer.data(), static_cast<size_t>(n))
                                     : defaultFraming;
            splitter = splitterFor(framing, regular);
        }
        splitter->feed(buffer.data(), static_cast<size_t>(n), runner);
        // Records of a live input should appear as they arrive; those of a file may stay in the
        // buffer and be written in larger pieces.
        if (live)
            runner.output().flush();
    }
    // Reached at the end of input and after an interruption alike: no more bytes will come, so the
    // splitter must settle what it still holds.
    if (splitter)
        splitter->finish(runner);
    return ok;
}

// One input of a merge: its messages in its own order, the head compared by time.
class MergeSource : public MessageHandler {
public:
    // Takes over the descriptor: the destructor closes it, except for standard input.
    MergeSource(std::string name, int fd, Runner& runner)
        : m_Name(std::move(name)), m_Fd(fd), m_Runner(runner) {}
    ~MergeSource() override {
        if (m_Fd > STDIN_FILENO)
            ::close(m_Fd);
    }

    // True while messages are left; reads more when the queue is empty.
    bool ready() {
        // One piece may end before its first message is complete, so reading goes on until
        // something is queued or the input ends.
        while (m_Queue.empty() && !m_Ended) {
            std::vector<uint8_t> buffer(kMergeReadSize);
            ssize_t n;
            do {
                n = ::read(m_Fd, buffer.data(), buffer.size());
            } while (n < 0 && errno == EINTR && !g_Interrupted);
            // The runner is shared, and another source may have set its name since; the splitter
            // can report problems during feed and finish, which must go under this input.
            m_Runner.setInput(m_Name);
            if (n < 0) {
                std::cerr << "qel-dlt-decode: cannot read " << m_Name << ": " << strerror(errno)
                          << std::endl;
                m_Failed = true;
            }
            if (n <= 0) {
                // Finishing may queue last messages, which is why the result below depends on the
                // queue and not on m_Ended.
                if (m_Splitter)
                    m_Splitter->finish(*this);
                m_Ended = true;
                break;
            }
            if (!m_Splitter)
                m_Splitter =
                    splitterFor(framingOf(buffer.data(), static_cast<size_t>(n)), isRegular(m_Fd));
            m_Splitter->feed(buffer.data(), static_cast<size_t>(n), *this);
        }
        return !m_Queue.empty();
    }
    bool failed() const { return m_Failed; }
    // Needs a queued message, so ready() must have returned true first; the same holds for
    // decodeHead().
    uint64_t headTime() const { return m_Queue.front().time; }
    void decodeHead() {
        Queued& q = m_Queue.front();
        // The copied pointer still refers to the read buffer, which is gone by now. It is set here
        // and not when queueing, because moving a short string into the queue also moves its
        // bytes.
        q.message.data = reinterpret_cast<const uint8_t*>(q.bytes.data());
        m_Runner.setInput(m_Name);
        m_Runner.onMessage(q.message);
        // Comes after decoding, since the message points into the bytes of this entry.
        m_Queue.pop_front();
    }

    void onMessage(const RawMessage& message) override {
        Queued q;
        // The bytes are copied because the read buffer ends with the loop pass that fed it, while
        // the message may wait long for its turn.
        q.bytes.assign(reinterpret_cast<const char*>(message.data), message.size);
        q.message = message;
        Header h;
        // The header's timestamp counts tenths of a millisecond, so 12345 becomes 1234500
        // microseconds; widening first keeps the product from overflowing 32 bits. The storage
        // header's time is the second choice, and a message with neither keeps 0 and sorts to the
        // front.
        if (parseHeader(message.data, message.size, h) && h.hasTimestamp())
            q.time = uint64_t(h.timestamp) * 100;
        else if (message.hasStorageHeader)
            q.time = uint64_t(message.storageSeconds) * 1000000 + message.storageMicroseconds;
        m_Queue.push_back(std::move(q));
    }
    // Problems go to the runner as soon as a piece is read, so they may be reported before
    // messages that are still queued.
    void onProblem(const StreamProblem& problem) override { m_Runner.onProblem(problem); }

private:
    struct Queued {
        std::string bytes;
        RawMessage message;
        uint64_t time = 0;  // microseconds
    };
    std::string m_Name;
    int m_Fd;
    Runner& m_Runner;
    std::unique_ptr<StreamSplitter> m_Splitter;
    std::deque<Queued> m_Queue;
    bool m_Ended = false;
    bool m_Failed = false;
};

int readFiles(const DecodeOptions& options, Runner& runner) {
    std::vector<std::string> names = options.files;
    if (names.empty())
        names.push_back("-");
    // One input that fails sets the status for the whole run, but the remaining inputs are still
    // read.
    int status = kExitOk;
    if (!options.merge) {
        for (const std::string& name : names) {
            if (g_Interrupted || runner.output().failed())
                break;
            const int fd = openInput(name);
            if (fd < 0) {
                runner.inputDone(false);
                status = kExitInput;
                continue;
            }
            runner.setInput(name);
            // Whatever is not a regular file, such as a pipe or a terminal, is polled as a live
            // input.
            const bool read = pump(fd, !isRegular(fd), runner, StreamSplitter::Framing::Storage);
            runner.inputDone(read);
            if (!read)
                status = kExitInput;
            if (fd != STDIN_FILENO)
                ::close(fd);
        }
        return status;
    }
    std::vector<std::unique_ptr<MergeSource>> sources;
    for (const std::string& name : names) {
        const int fd = openInput(name);
        if (fd < 0) {
            runner.inputDone(false);
            status = kExitInput;
            continue;
        }
        sources.push_back(std::make_unique<MergeSource>(name, fd, runner));
    }
    while (!g_Interrupted && !runner.output().failed()) {
        MergeSource* next = nullptr;
        // ready() must come before headTime(), as it fills the queue. The strict comparison lets
        // the input named first win a tie: with heads at 500, 300 and 300 the second is taken.
        // Only heads are compared, so messages within one input are not reordered.
        for (auto& source : sources)
            if (source->ready() && (!next || source->headTime() < next->headTime()))
                next = source.get();
        if (!next)
            break;
        next->decodeHead();
    }
    for (const auto& source : sources) {
        runner.inputDone(!source->failed());
        if (source->failed())
            status = kExitInput;
    }
    return status;
}

// A connected socket to HOST:PORT, or -1 with the reason.
int connectTo(const std::string& host, const std::string& port, std::string& why) {
    addrinfo hints{};
    // Accepts IPv4 and IPv6 addresses; they are tried in the order the resolver gives them until
    // one connects.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        // getaddrinfo returns codes of its own, which strerror would not translate.
        why = gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        // Non-blocking, so that connect returns at once and the wait can be limited by poll.
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            why = strerror(errno);
            continue;
        }
        // EINPROGRESS is the normal answer of a non-blocking connect; other errors rule this
        // address out. When no address works, the caller gets the reason of the last one tried.
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            why = strerror(errno);
            ::close(fd);
            fd = -1;
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        // A socket becomes writable when the attempt has ended, whether it worked or not; SO_ERROR
        // tells which.
        if (::poll(&p, 1, kConnectTimeoutMilliseconds) != 1 ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            why = error ? strerror(error) : "timed out";
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    // Back to blocking reads: pump ends on a failed read other than EINTR, so a read that merely
    // found no data would drop the connection.
    if (fd >= 0)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Sleeps in slices of 100 ms, so a wait of 1000 ms is ten slices and a signal ends it early.
void sleepInterruptible(int milliseconds) {
    for (int slept = 0; slept < milliseconds && !g_Interrupted; slept += 100)
        ::usleep(100 * 1000);
}

int readServer(const DecodeOptions& options, Runner& runner) {
    const std::string where = options.connectHost + ":" + options.connectPort;
    runner.setInput(where);
    // Limits the failure message to one per outage; a successful connection sets it back.
    bool reported = false;
    while (!g_Interrupted) {
        std::string why;
        const int fd = connectTo(options.connectHost, options.connectPort, why);
        if (fd < 0) {
            if (!options.follow) {
                std::cerr << "qel-dlt-decode: cannot connect to " << where << ": " << why
                          << std::endl;
                return kExitInput;
            }
            if (!reported)
                std::cerr << "qel-dlt-decode: cannot connect to " << where << ": " << why
                          << "; retrying" << std::endl;
            reported = true;
            sleepInterruptible(kReconnectMilliseconds);
            continue;
        }
        reported = false;
        // Each connection gets a new splitter inside pump, so a message cut off by the old
        // connection is not joined to bytes of the new one. The decoder belongs to the runner and
        // carries on across connections.
        pump(fd, true, runner, StreamSplitter::Framing::Stream);
        ::close(fd);
        if (!options.follow || g_Interrupted || runner.output().failed())
            break;
        // Finishing the splitter may have added output after the last flush; it should be out
        // before the notice and the pause.
        runner.output().flush();
        std::cerr << "qel-dlt-decode: " << where << " closed the stream; reconnecting" << std::endl;
        sleepInterruptible(kReconnectMilliseconds);
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    DecodeOptions options;
    std::string error;
    if (!parseDecodeOptions(argc, argv, options, error)) {
        std::cerr << "qel-dlt-decode: " << error << "\n" << decodeUsage();
        return kExitOptions;
    }
    if (options.help) {
        std::cout << decodeUsage();
        return kExitOk;
    }
    if (options.version) {
        std::cout << qel::tools::versionText("qel-dlt-decode");
        return kExitOk;
    }

    auto types = std::make_shared<TypeRegistry>(TypeRegistry::withBuiltinTypes());
    DescriptorTypes descriptors;
    if (!options.descriptors.empty()) {
        for (const std::string& path : options.descriptors) {
            // A descriptor file that cannot be added ends the run before any input is read,
            // whereas the warnings from registering its types are printed and the run goes on.
            if (!descriptors.addFile(path, error)) {
                std::cerr << "qel-dlt-decode: " << error << std::endl;
                return kExitOptions;
            }
        }
        std::vector<std::string> warnings;
        descriptors.registerTypes(*types, warnings);
        for (const std::string& warning : warnings)
            std::cerr << "qel-dlt-decode: " << warning << std::endl;
    }

    // The runner keeps a reference to the options, so they must outlive it. The registry is filled
    // before this point because the runner sees it as const.
    Runner runner(options, types);
    if (!runner.compileFilters(error)) {
        std::cerr << "qel-dlt-decode: " << error << std::endl;
        return kExitOptions;
    }
    installSignals();
    int status;
    // A server takes precedence over following a file: with both a host and follow set, follow
    // means reconnecting.
    if (!options.connectHost.empty())
        status = readServer(options, runner);
    else if (options.follow)
        status = followFile(options.files.front(), runner);
    else
        status = readFiles(options, runner);
    // Sets still open are reported now, before the flush and the summary, so that both include
    // them.
    runner.decoder().expireAll(runner, g_Interrupted ? "interrupted" : "input ended");
    runner.output().flush();
    // Tested after the last flush, because that write may be the one that fails.
    if (runner.output().failed()) {
        // What was not written is not shown: no summary that would count it.
        std::cerr << "qel-dlt-decode: cannot write the output: "
                  << strerror(runner.output().error()) << std::endl;
        return kExitInput;
    }
    // Without anything read, the line that said why is all there is to say.
    if (runner.counts().inputsRead > 0 || !options.connectHost.empty() || options.follow)
        std::cerr << runner.summary() << std::endl;
    return status;
}
