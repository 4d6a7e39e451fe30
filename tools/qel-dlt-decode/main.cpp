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

#include "Options.h"
#include "VersionText.h"
#include "dltdecode/Decoder.h"
#include "dltdecode/DescriptorTypes.h"
#include "dltdecode/Format.h"
#include "dltdecode/StreamSplitter.h"

namespace {

using namespace qel::tools;
using namespace qel::tools::dltdecode;

constexpr int kExitOk = 0;
constexpr int kExitInput = 1;
constexpr int kExitOptions = 2;
constexpr size_t kReadSize = size_t(1) << 20;
constexpr size_t kMergeReadSize = size_t(256) << 10;
constexpr size_t kOutputFlushSize = size_t(256) << 10;
constexpr int kPollMilliseconds = 500;
// Without input for this long, open fragment sets of a live stream are reported as timed out.
constexpr int kIdleExpiryMilliseconds = 5000;
constexpr int kConnectTimeoutMilliseconds = 5000;
constexpr int kReconnectMilliseconds = 1000;
constexpr unsigned kMaxProblemLines = 100;

volatile sig_atomic_t g_Interrupted = 0;

void onSignal(int) {
    g_Interrupted = 1;
}

void installSignals() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocked read or poll returns at once.
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Standard output, written in large pieces.
class Output {
public:
    std::string& buffer() { return m_Buffer; }
    void maybeFlush() {
        if (m_Buffer.size() >= kOutputFlushSize)
            flush();
    }
    void flush() {
        size_t at = 0;
        while (at < m_Buffer.size() && !m_Failed) {
            const ssize_t n = ::write(STDOUT_FILENO, m_Buffer.data() + at, m_Buffer.size() - at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                m_Failed = true;
            else
                at += static_cast<size_t>(n);
        }
        m_Buffer.clear();
    }
    bool failed() const { return m_Failed; }

private:
    std::string m_Buffer;
    bool m_Failed = false;
};

// What the summary line counts besides messages and shown records, in the order it names them.
enum class Problem : uint8_t {
    Truncated,
    Malformed,
    IncompleteSet,
    OversizeSet,
    BadFragment,
    CorruptCompressed,
    UnknownType,
    InvalidPayload,
    BadTender,
};
constexpr size_t kProblemKinds = static_cast<size_t>(Problem::BadTender) + 1;

struct ProblemNames {
    const char* one;
    const char* many;
};
constexpr ProblemNames kProblemNames[kProblemKinds] = {
    {"truncated message", "truncated messages"},
    {"malformed message", "malformed messages"},
    {"incomplete fragment set", "incomplete fragment sets"},
    {"oversize fragment set", "oversize fragment sets"},
    {"bad fragment", "bad fragments"},
    {"corrupt compressed payload", "corrupt compressed payloads"},
    {"unknown message type", "unknown message types"},
    {"invalid payload", "invalid payloads"},
    {"bad tender", "bad tenders"},
};

struct Counts {
    unsigned long long messages = 0;
    unsigned long long shown = 0;
    unsigned long long junkRuns = 0;
    unsigned long long junkBytes = 0;
    std::array<unsigned long long, kProblemKinds> problems{};

    void add(Problem problem) { ++problems[static_cast<size_t>(problem)]; }
};

// The summary's name for a record's error; None is no problem.
std::optional<Problem> problemOf(RecordError error) {
    switch (error) {
        case RecordError::None:
            return std::nullopt;
        case RecordError::BadTender:
            return Problem::BadTender;
        case RecordError::IncompleteSet:
            return Problem::IncompleteSet;
        case RecordError::OversizeSet:
            return Problem::OversizeSet;
        case RecordError::BadFragment:
            return Problem::BadFragment;
        case RecordError::CorruptCompressed:
            return Problem::CorruptCompressed;
        case RecordError::UnknownType:
            return Problem::UnknownType;
        case RecordError::InvalidPayload:
            return Problem::InvalidPayload;
        case RecordError::MalformedArguments:
            return Problem::Malformed;
    }
    return std::nullopt;
}

// Decodes, filters and prints.
class Runner : public MessageHandler, public RecordSink {
public:
    Runner(const DecodeOptions& options, std::shared_ptr<const TypeRegistry> types)
        : m_Options(options), m_Decoder(std::move(types)) {}

    bool compileFilters(std::string& error) {
        try {
            if (!m_Options.contextPattern.empty())
                m_Context = boost::regex(m_Options.contextPattern);
            if (!m_Options.grepPattern.empty())
                m_Grep = boost::regex(m_Options.grepPattern);
        } catch (const boost::regex_error& e) {
            error = std::string("invalid regular expression: ") + e.what();
            return false;
        }
        return true;
    }

    void setInput(const std::string& name) { m_Input = name; }
    Decoder& decoder() { return m_Decoder; }
    Output& output() { return m_Output; }
    const Counts& counts() const { return m_Counts; }

    void onMessage(const RawMessage& message) override {
        ++m_Counts.messages;
        m_Decoder.decode(message, *this);
    }

    void onProblem(const StreamProblem& problem) override {
        const char* what = "";
        switch (problem.kind) {
            case StreamProblem::Kind::Junk:
                ++m_Counts.junkRuns;
                m_Counts.junkBytes += problem.size;
                what = "bytes of junk";
                break;
            case StreamProblem::Kind::Truncated:
                m_Counts.add(Problem::Truncated);
                what = "bytes of a truncated message";
                break;
            case StreamProblem::Kind::Malformed:
                m_Counts.add(Problem::Malformed);
                what = "bytes of a malformed message";
                break;
        }
        problemLine(std::to_string(problem.size) + " " + what + " at offset " +
                    std::to_string(problem.offset));
    }

    void problemLine(const std::string& text) {
        if (m_ProblemLines == kMaxProblemLines)
            return;
        m_Output.flush();
        if (++m_ProblemLines == kMaxProblemLines)
            std::cerr << "qel-dlt-decode: further problems are only counted" << std::endl;
        else
            std::cerr << "qel-dlt-decode: " << m_Input << ": " << text << std::endl;
    }

    void onRecord(const Record& record) override {
        if (record.kind == RecordKind::Fragment && record.error == RecordError::None)
            return;
        count(record);
        if (!selected(record)) {
            // Payload faults count whether or not the record is shown.
            if (record.kind == RecordKind::Protobuf && record.type &&
                (record.error == RecordError::None || record.error == RecordError::BadTender)) {
                m_Scratch.clear();
                if (!record.type->appendText(record.payload, m_Scratch))
                    m_Counts.add(Problem::InvalidPayload);
            }
            return;
        }
        std::string& out = m_Output.buffer();
        const size_t start = out.size();
        Formatted formatted;
        bool shown = true;
        if (m_Options.json) {
            formatted = appendJsonLine(record, out);
            if (!m_Options.grepPattern.empty()) {
                m_Scratch.clear();
                appendPayloadText(record, m_Scratch);
                shown = boost::regex_search(m_Scratch, m_Grep);
            }
        } else {
            formatted = appendTextLine(record, out);
            if (!m_Options.grepPattern.empty())
                shown = boost::regex_search(
                    out.begin() + static_cast<ptrdiff_t>(formatted.payloadBegin),
                    out.begin() + static_cast<ptrdiff_t>(formatted.payloadEnd), m_Grep);
        }
        if (!formatted.payloadValid)
            m_Counts.add(Problem::InvalidPayload);
        if (!shown) {
            out.resize(start);
            return;
        }
        ++m_Counts.shown;
        m_Output.maybeFlush();
    }

private:
    void count(const Record& record) {
        if (const std::optional<Problem> problem = problemOf(record.error))
            m_Counts.add(*problem);
    }

    bool selected(const Record& record) {
        if (!m_Options.apps.empty()) {
            bool found = false;
            for (const std::string& app : m_Options.apps)
                found = found || record.header.app.view() == app;
            if (!found)
                return false;
        }
        if (m_Options.level != 0) {
            const int level = record.header.level();
            if (level == 0 || level > m_Options.level)
                return false;
        }
        if (!m_Options.contextPattern.empty()) {
            const std::string_view name = record.contextName ? std::string_view(*record.contextName)
                                                             : record.header.contextId.view();
            if (!boost::regex_search(name.begin(), name.end(), m_Context))
                return false;
        }
        return true;
    }

    const DecodeOptions& m_Options;
    Decoder m_Decoder;
    Output m_Output;
    Counts m_Counts;
    boost::regex m_Context;
    boost::regex m_Grep;
    std::string m_Input = "-";
    std::string m_Scratch;
    unsigned m_ProblemLines = 0;
};

StreamSplitter::Framing framingOf(const uint8_t* data, size_t size) {
    return size >= 4 && memcmp(data, kStoragePattern, 4) == 0 ? StreamSplitter::Framing::Storage
                                                              : StreamSplitter::Framing::Stream;
}

int openInput(const std::string& name) {
    if (name == "-")
        return STDIN_FILENO;
    return ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
}

// Reads `fd` to its end. A live input (a pipe, a socket) is polled, so that output is flushed
// and fragment sets time out while the writer is quiet.
void pump(int fd, bool live, Runner& runner, StreamSplitter::Framing defaultFraming) {
    std::vector<uint8_t> buffer(kReadSize);
    std::unique_ptr<StreamSplitter> splitter;
    int idle = 0;
    while (!g_Interrupted && !runner.output().failed()) {
        if (live) {
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, kPollMilliseconds);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready == 0) {
                runner.output().flush();
                idle += kPollMilliseconds;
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
        if (n <= 0)
            break;
        idle = 0;
        if (!splitter) {
            const auto framing = defaultFraming == StreamSplitter::Framing::Storage
                                     ? framingOf(buffer.data(), static_cast<size_t>(n))
                                     : defaultFraming;
            splitter = std::make_unique<StreamSplitter>(framing);
        }
        splitter->feed(buffer.data(), static_cast<size_t>(n), runner);
        if (live)
            runner.output().flush();
    }
    if (splitter)
        splitter->finish(runner);
}

bool isLive(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode);
}

// One input of a merge: its messages in its own order, the head compared by time.
class MergeSource : public MessageHandler {
public:
    MergeSource(std::string name, int fd, Runner& runner)
        : m_Name(std::move(name)), m_Fd(fd), m_Runner(runner) {}
    ~MergeSource() override {
        if (m_Fd > STDIN_FILENO)
            ::close(m_Fd);
    }

    // True while messages are left; reads more when the queue is empty.
    bool ready() {
        while (m_Queue.empty() && !m_Ended) {
            std::vector<uint8_t> buffer(kMergeReadSize);
            ssize_t n;
            do {
                n = ::read(m_Fd, buffer.data(), buffer.size());
            } while (n < 0 && errno == EINTR && !g_Interrupted);
            m_Runner.setInput(m_Name);
            if (n <= 0) {
                if (m_Splitter)
                    m_Splitter->finish(*this);
                m_Ended = true;
                break;
            }
            if (!m_Splitter)
                m_Splitter = std::make_unique<StreamSplitter>(
                    framingOf(buffer.data(), static_cast<size_t>(n)));
            m_Splitter->feed(buffer.data(), static_cast<size_t>(n), *this);
        }
        return !m_Queue.empty();
    }
    uint64_t headTime() const { return m_Queue.front().time; }
    void decodeHead() {
        Queued& q = m_Queue.front();
        q.message.data = reinterpret_cast<const uint8_t*>(q.bytes.data());
        m_Runner.setInput(m_Name);
        m_Runner.onMessage(q.message);
        m_Queue.pop_front();
    }

    void onMessage(const RawMessage& message) override {
        Queued q;
        q.bytes.assign(reinterpret_cast<const char*>(message.data), message.size);
        q.message = message;
        Header h;
        if (parseHeader(message.data, message.size, h) && h.hasTimestamp())
            q.time = uint64_t(h.timestamp) * 100;
        else if (message.hasStorageHeader)
            q.time = uint64_t(message.storageSeconds) * 1000000 + message.storageMicroseconds;
        m_Queue.push_back(std::move(q));
    }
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
};

int readFiles(const DecodeOptions& options, Runner& runner) {
    std::vector<std::string> names = options.files;
    if (names.empty())
        names.push_back("-");
    int status = kExitOk;
    if (!options.merge) {
        for (const std::string& name : names) {
            if (g_Interrupted)
                break;
            const int fd = openInput(name);
            if (fd < 0) {
                std::cerr << "qel-dlt-decode: cannot open " << name << ": " << strerror(errno)
                          << std::endl;
                status = kExitInput;
                continue;
            }
            runner.setInput(name);
            pump(fd, isLive(fd), runner, StreamSplitter::Framing::Storage);
            if (fd != STDIN_FILENO)
                ::close(fd);
        }
        return status;
    }
    std::vector<std::unique_ptr<MergeSource>> sources;
    for (const std::string& name : names) {
        const int fd = openInput(name);
        if (fd < 0) {
            std::cerr << "qel-dlt-decode: cannot open " << name << ": " << strerror(errno)
                      << std::endl;
            status = kExitInput;
            continue;
        }
        sources.push_back(std::make_unique<MergeSource>(name, fd, runner));
    }
    while (!g_Interrupted && !runner.output().failed()) {
        MergeSource* next = nullptr;
        for (auto& source : sources)
            if (source->ready() && (!next || source->headTime() < next->headTime()))
                next = source.get();
        if (!next)
            break;
        next->decodeHead();
    }
    return status;
}

// A connected socket to HOST:PORT, or -1 with the reason.
int connectTo(const std::string& host, const std::string& port, std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        why = gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            why = strerror(errno);
            continue;
        }
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            why = strerror(errno);
            ::close(fd);
            fd = -1;
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        if (::poll(&p, 1, kConnectTimeoutMilliseconds) != 1 ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            why = error ? strerror(error) : "timed out";
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd >= 0)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

void sleepInterruptible(int milliseconds) {
    for (int slept = 0; slept < milliseconds && !g_Interrupted; slept += 100)
        ::usleep(100 * 1000);
}

int readServer(const DecodeOptions& options, Runner& runner) {
    const std::string where = options.connectHost + ":" + options.connectPort;
    runner.setInput(where);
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
        pump(fd, true, runner, StreamSplitter::Framing::Stream);
        ::close(fd);
        if (!options.follow || g_Interrupted || runner.output().failed())
            break;
        runner.output().flush();
        std::cerr << "qel-dlt-decode: " << where << " closed the stream; reconnecting" << std::endl;
        sleepInterruptible(kReconnectMilliseconds);
    }
    return kExitOk;
}

void appendCount(std::string& out, unsigned long long n, const char* one, const char* many) {
    if (n == 0)
        return;
    out += out.empty() ? "" : ", ";
    out += std::to_string(n) + " " + (n == 1 ? one : many);
}

void printSummary(const Counts& c) {
    std::string problems;
    if (c.junkRuns)
        problems = std::to_string(c.junkRuns) + (c.junkRuns == 1 ? " run" : " runs") +
                   " of junk (" + std::to_string(c.junkBytes) + " bytes)";
    for (size_t kind = 0; kind < kProblemKinds; ++kind)
        appendCount(problems, c.problems[kind], kProblemNames[kind].one, kProblemNames[kind].many);
    std::cerr << "qel-dlt-decode: " << c.messages
              << (c.messages == 1 ? " message, " : " messages, ") << c.shown
              << (c.shown == 1 ? " record shown, " : " records shown, ")
              << (problems.empty() ? "no problems" : problems) << std::endl;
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

    Runner runner(options, types);
    if (!runner.compileFilters(error)) {
        std::cerr << "qel-dlt-decode: " << error << std::endl;
        return kExitOptions;
    }
    installSignals();
    const int status =
        options.connectHost.empty() ? readFiles(options, runner) : readServer(options, runner);
    runner.decoder().expireAll(runner, g_Interrupted ? "interrupted" : "input ended");
    runner.output().flush();
    printSummary(runner.counts());
    return status;
}
