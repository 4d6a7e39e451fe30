#pragma once

#include <signal.h>
#include <stdint.h>

#include <array>
#include <memory>
#include <string>

#include <boost/regex.hpp>

#include "Options.h"
#include "dltdecode/Decoder.h"
#include "dltdecode/StreamSplitter.h"

namespace qel::tools {

// Set by SIGINT and SIGTERM.
extern volatile sig_atomic_t g_Interrupted;

// Standard output, written in large pieces. A failed write ends the run: failed() tells it,
// with the reason.
class Output {
public:
    std::string& buffer() { return m_Buffer; }
    void maybeFlush();
    void flush();
    bool failed() const { return m_Failed; }
    int error() const { return m_Errno; }

private:
    std::string m_Buffer;
    bool m_Failed = false;
    int m_Errno = 0;
};

// What the summary line counts besides messages and shown records, in the order it names them.
enum class Problem : uint8_t {
    Truncated,
    Malformed,
    UnknownKind,
    IncompleteSet,
    OversizeSet,
    BadFragment,
    CorruptCompressed,
    NotInflated,
    UnknownType,
    InvalidPayload,
    Cut,
    BadTender,
};
constexpr size_t kProblemKinds = static_cast<size_t>(Problem::BadTender) + 1;

struct Counts {
    unsigned long long messages = 0;
    unsigned long long shown = 0;
    unsigned long long junkRuns = 0;
    unsigned long long junkBytes = 0;
    unsigned long long holes = 0;
    unsigned long long holeBytes = 0;
    bool holesFilledInPart = false;
    unsigned long long inputsRead = 0;
    unsigned long long inputsNotRead = 0;  // could not be opened or read to their end
    std::array<unsigned long long, kProblemKinds> problems{};

    void add(Problem problem) { ++problems[static_cast<size_t>(problem)]; }
};

// Decodes, filters and prints: the splitter's handler, the decoder's sink and its filter.
class Runner : public dltdecode::MessageHandler,
               public dltdecode::RecordSink,
               public dltdecode::RecordFilter {
public:
    Runner(const DecodeOptions& options, std::shared_ptr<const dltdecode::TypeRegistry> types);

    bool compileFilters(std::string& error);

    void setInput(const std::string& name) { m_Input = name; }
    const std::string& input() const { return m_Input; }
    dltdecode::Decoder& decoder() { return m_Decoder; }
    Output& output() { return m_Output; }
    const Counts& counts() const { return m_Counts; }
    // An input was read to its end (true) or could not be opened or read (false).
    void inputDone(bool read) { ++(read ? m_Counts.inputsRead : m_Counts.inputsNotRead); }

    void onMessage(const dltdecode::RawMessage& message) override;
    void onProblem(const dltdecode::StreamProblem& problem) override;
    void onRecord(const dltdecode::Record& record) override;
    bool wanted(const dltdecode::Record& record) const override;

    // A hole reported before was filled later (a writer that was only slow): `bytes` of it,
    // all of it when `whole`.
    void holeFilled(uint64_t offset, uint64_t bytes, bool whole);
    // One line on standard error about the input; only the first hundred are printed.
    void problemLine(const std::string& text);

    // The summary line.
    std::string summary() const;

private:
    const DecodeOptions& m_Options;
    dltdecode::Decoder m_Decoder;
    Output m_Output;
    Counts m_Counts;
    boost::regex m_Context;
    boost::regex m_Grep;
    std::string m_Input = "-";
    std::string m_Scratch;
    unsigned m_ProblemLines = 0;
};

// Whether the bytes start like a file with storage headers.
dltdecode::StreamSplitter::Framing framingOf(const uint8_t* data, size_t size);

}  // namespace qel::tools
