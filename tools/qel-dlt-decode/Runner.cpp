/*
 * Has incoming messages decoded, writes the wanted records to standard output and counts what went
 * wrong on the way. onMessage() hands a message to the decoder with the Runner as receiver, and
 * records come back through onRecord(), which formats them into the Output buffer. onProblem()
 * takes the faults of the stream itself and reports them on standard error. Both paths add to the
 * same counters, which summary() turns into the closing line. compileFilters() has to succeed
 * before the first message, as the filters search with its expressions.
 */
#include "Runner.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <iostream>
#include <optional>

#include "dltdecode/Format.h"

namespace qel::tools {

using namespace qel::tools::dltdecode;

// This is the type a signal handler may write while other code reads it; the follow loops test it
// between their steps.
volatile sig_atomic_t g_Interrupted = 0;

namespace {

constexpr size_t kOutputFlushSize = size_t(256) << 10;
constexpr unsigned kMaxProblemLines = 100;

struct ProblemNames {
    const char* one;
    const char* many;
};
// summary() picks a row by the problem's index, so the rows must keep the order of Problem. A kind
// added without a row would leave null pointers, which count() can't turn into text.
constexpr ProblemNames kProblemNames[kProblemKinds] = {
    {"truncated message", "truncated messages"},
    {"malformed message", "malformed messages"},
    {"message of an unknown kind", "messages of unknown kinds"},
    {"incomplete fragment set", "incomplete fragment sets"},
    {"oversize fragment set", "oversize fragment sets"},
    {"bad fragment", "bad fragments"},
    {"corrupt compressed payload", "corrupt compressed payloads"},
    {"payload left compressed (inflate bound reached)",
     "payloads left compressed (inflate bound reached)"},
    {"unknown message type", "unknown message types"},
    {"invalid payload", "invalid payloads"},
    {"record too large to show whole", "records too large to show whole"},
    {"bad tender", "bad tenders"},
};
constexpr const char* kHoleCause = "slots reserved by a writer that stopped before filling them";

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
        case RecordError::NotInflated:
            return Problem::NotInflated;
        case RecordError::UnknownType:
            return Problem::UnknownType;
        case RecordError::InvalidPayload:
            return Problem::InvalidPayload;
        case RecordError::MalformedArguments:
            return Problem::Malformed;
        case RecordError::UnknownKind:
            return Problem::UnknownKind;
    }
    return std::nullopt;
}

std::string count(unsigned long long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

void Output::maybeFlush() {
    if (m_Buffer.size() >= kOutputFlushSize)
        flush();
}

// write() may take just a part, so the loop goes on from `at`. After a failure nothing more is
// written, but the buffer is still cleared, so it doesn't grow while the caller has yet to notice.
void Output::flush() {
    size_t at = 0;
    while (at < m_Buffer.size() && !m_Failed) {
        const ssize_t n = ::write(STDOUT_FILENO, m_Buffer.data() + at, m_Buffer.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            m_Failed = true;
            // A return of 0 sets no errno, so EIO is recorded; treating it as a failure keeps the
            // loop from spinning.
            m_Errno = n < 0 ? errno : EIO;
        } else {
            at += static_cast<size_t>(n);
        }
    }
    m_Buffer.clear();
}

Runner::Runner(const DecodeOptions& options, std::shared_ptr<const TypeRegistry> types)
    : m_Options(options), m_Decoder(std::move(types)) {
    m_Decoder.setFilter(this);
}

bool Runner::compileFilters(std::string& error) {
    try {
        // An empty pattern is not compiled, so code that uses m_Context or m_Grep must test the
        // pattern string first.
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

void Runner::onMessage(const RawMessage& message) {
    // Counted before decoding, so messages the filters leave out are included. The follower
    // compares this count to tell whether anything new came.
    ++m_Counts.messages;
    m_Decoder.decode(message, *this);
}

void Runner::onProblem(const StreamProblem& problem) {
    std::string what;
    switch (problem.kind) {
        case StreamProblem::Kind::Junk:
            ++m_Counts.junkRuns;
            m_Counts.junkBytes += problem.size;
            what = count(problem.size, "byte", "bytes") + " of junk";
            break;
        case StreamProblem::Kind::Hole:
            ++m_Counts.holes;
            m_Counts.holeBytes += problem.size;
            // One hole filled in part sets this for good, and the summary then says "bytes"
            // instead of "zero bytes" for the total.
            m_Counts.holesFilledInPart = m_Counts.holesFilledInPart || !problem.zeros;
            what = problem.zeros ? count(problem.size, "zero byte", "zero bytes")
                                 : count(problem.size, "byte", "bytes") + ", filled in part,";
            break;
        case StreamProblem::Kind::Truncated:
            m_Counts.add(Problem::Truncated);
            what = count(problem.size, "byte", "bytes") + " of a truncated message";
            break;
        case StreamProblem::Kind::Malformed:
            m_Counts.add(Problem::Malformed);
            what = count(problem.size, "byte", "bytes") + " of a malformed message";
            break;
    }
    what += " at offset " + std::to_string(problem.offset);
    if (problem.kind == StreamProblem::Kind::Hole)
        what += std::string(": ") + kHoleCause;
    problemLine(what);
}

void Runner::holeFilled(uint64_t offset, uint64_t bytes, bool whole) {
    // Takes back what was counted for the hole. If 300 bytes are filled by 100 and then 200,
    // holeBytes drops twice but holes once, on the second call, where `whole` is true.
    m_Counts.holeBytes -= bytes;
    if (whole)
        --m_Counts.holes;
    problemLine(count(bytes, "byte", "bytes") + " of the hole at offset " + std::to_string(offset) +
                " were filled later");
}

void Runner::problemLine(const std::string& text) {
    if (m_ProblemLines == kMaxProblemLines)
        return;
    // Records still in the buffer go out first, so on a terminal the problem line follows the
    // records that came before it.
    m_Output.flush();
    // The call that brings the count to 100 prints the notice in place of its own text; later ones
    // return above.
    if (++m_ProblemLines == kMaxProblemLines)
        std::cerr << "qel-dlt-decode: further problems are only counted" << std::endl;
    else
        std::cerr << "qel-dlt-decode: " << m_Input << ": " << text << std::endl;
}

bool Runner::wanted(const Record& record) const {
    if (!m_Options.apps.empty()) {
        bool found = false;
        for (const std::string& app : m_Options.apps)
            found = found || record.header.app.view() == app;
        if (!found)
            return false;
    }
    if (m_Options.level != 0) {
        const int level = record.header.level();
        // Larger numbers are less severe: with a limit of 3, levels 1 to 3 pass and 4 does not. A
        // record without a level (0) is left out once a limit is set.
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

void Runner::onRecord(const Record& record) {
    // Left out by the filters: not decoded, not counted.
    if (record.filteredOut)
        return;
    // A fragment gets no line and no count of its own unless it carries an error.
    if (record.kind == RecordKind::Fragment && record.error == RecordError::None)
        return;
    if (const std::optional<Problem> problem = problemOf(record.error))
        m_Counts.add(*problem);
    std::string& out = m_Output.buffer();
    // The record is formatted straight into the output buffer, and `start` allows taking it back.
    // If the buffer held 1000 bytes and the record adds 120, a failed --grep cuts it to 1000
    // again.
    const size_t start = out.size();
    Formatted formatted;
    bool shown = true;
    if (m_Options.json) {
        Source source;
        source.file = m_Input;
        formatted = appendJsonLine(record, out, source);
        if (!m_Options.grepPattern.empty()) {
            // The JSON line holds other fields and escapes, so the pattern is tried on the
            // payload's plain text instead.
            m_Scratch.clear();
            appendPayloadText(record, m_Scratch);
            shown = boost::regex_search(m_Scratch, m_Grep);
        }
    } else {
        formatted = appendTextLine(
            record, out, m_Options.storageTime ? TimeColumn::Storage : TimeColumn::Timestamp);
        // The payload offsets count from the start of the buffer, not of the line. Searching just
        // that range keeps the pattern from matching the time or the names.
        if (!m_Options.grepPattern.empty())
            shown = boost::regex_search(
                out.begin() + static_cast<ptrdiff_t>(formatted.payloadBegin),
                out.begin() + static_cast<ptrdiff_t>(formatted.payloadEnd), m_Grep);
    }
    // Tested before `shown`, so a record hidden by --grep still adds its problems to the summary.
    if (!formatted.payloadValid)
        m_Counts.add(Problem::InvalidPayload);
    if (formatted.cut)
        m_Counts.add(Problem::Cut);
    if (!shown) {
        out.resize(start);
        return;
    }
    ++m_Counts.shown;
    // Has to stay after the cut above: a flush empties the buffer, and `start` would no longer
    // mark this record.
    m_Output.maybeFlush();
}

std::string Runner::summary() const {
    const Counts& c = m_Counts;
    std::string problems;
    auto add = [&problems](const std::string& text) {
        problems += (problems.empty() ? "" : ", ") + text;
    };
    if (c.junkRuns)
        add(count(c.junkRuns, "run", "runs") + " of junk (" + count(c.junkBytes, "byte", "bytes") +
            ")");
    if (c.holes)
        add(count(c.holes, "hole", "holes") + " of " +
            (c.holesFilledInPart ? count(c.holeBytes, "byte", "bytes")
                                 : count(c.holeBytes, "zero byte", "zero bytes")) +
            " (" + kHoleCause + ")");
    // Kinds that did not occur are left out. Five messages, four shown, with one bad tender give
    // "5 messages, 4 records shown, 1 bad tender".
    for (size_t kind = 0; kind < kProblemKinds; ++kind)
        if (c.problems[kind])
            add(count(c.problems[kind], kProblemNames[kind].one, kProblemNames[kind].many));
    if (c.inputsNotRead)
        add(count(c.inputsNotRead, "input not read", "inputs not read"));
    return "qel-dlt-decode: " + count(c.messages, "message", "messages") + ", " +
           count(c.shown, "record shown", "records shown") + ", " +
           (problems.empty() ? "no problems" : problems);
}

StreamSplitter::Framing framingOf(const uint8_t* data, size_t size) {
    // The size is tested first so that memcmp doesn't read past a short input, which counts as
    // Stream. A caller that settles the framing once, as the follower does, must therefore wait
    // for 4 bytes.
    return size >= 4 && memcmp(data, kStoragePattern, 4) == 0 ? StreamSplitter::Framing::Storage
                                                              : StreamSplitter::Framing::Stream;
}

}  // namespace qel::tools
