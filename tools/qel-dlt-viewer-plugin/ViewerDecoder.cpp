/*
 * Decodes DLT messages one at a time for display, with knowledge gathered from whole files
 * beforehand. Adding a file, or catching up with its growth, runs its bytes through a splitter and
 * a long-lived decoder; the shared state notes names, where the fragments of completed sets lie,
 * and what was wrong with other messages. Viewing a message looks it up by a key made from its
 * bytes, reads the other fragments of its set back from disk if it completed one, and decodes with
 * a second decoder that is emptied after each view. One mutex covers the passes and the views.
 */
#include "ViewerDecoder.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dltdecode/Decoder.h"
#include "dltdecode/Escape.h"
#include "dltdecode/Format.h"
#include "dltdecode/StreamSplitter.h"
#include "dltdecode/TypeRegistry.h"

namespace qel::tools::viewer {

using namespace qel::tools::dltdecode;

namespace {

constexpr size_t kReadSize = size_t(1) << 20;
constexpr size_t kSerialHeaderSize = 4;
// Sets dropped for their size whose later fragments are still marked as such.
constexpr size_t kMaxDroppedSets = 64;

// A message by its bytes: the viewer hands out copies, so this is how a message shown is
// found again among those the pass read.
struct MessageKey {
    // Equal keys do not prove equal messages: identical messages sent twice share one, and so may
    // different ones of the same size. For completed sets view() therefore compares the bytes as
    // well.
    uint64_t hash = 0;
    uint64_t size = 0;
    bool operator==(const MessageKey& o) const { return hash == o.hash && size == o.size; }
};
struct MessageKeyHash {
    size_t operator()(const MessageKey& k) const {
        return k.hash ^ (k.size * 0x9e3779b97f4a7c15ULL);
    }
};

// Covers the message from HTYP on, without a storage or serial header, as that is what the pass
// and view() both have in hand.
MessageKey keyOf(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    return MessageKey{std::hash<std::string_view>()(bytes), size};
}

// Where a message is: from its storage header (or serial header) on, `size` bytes from HTYP.
struct Location {
    // The file is an index into the state's inputs, and storage tells whether a storage header
    // lies at the offset.
    uint32_t file = 0;
    bool storage = false;
    uint64_t offset = 0;
    uint32_t size = 0;
};

// A fragment set as the decoder matches its fragments.
struct SetKey {
    uint32_t ecu = 0, app = 0, processId = 0, threadId = 0, messageId = 0, fragmentId = 0;
    bool operator==(const SetKey& o) const {
        return ecu == o.ecu && app == o.app && processId == o.processId && threadId == o.threadId &&
               messageId == o.messageId && fragmentId == o.fragmentId;
    }
};
struct SetKeyHash {
    size_t operator()(const SetKey& k) const {
        size_t h = k.ecu;
        // Multiplying before each xor makes the position of a field count, so that swapped process
        // and thread ids do not simply cancel out.
        for (const uint32_t v : {k.app, k.processId, k.threadId, k.messageId, k.fragmentId})
            h = h * 0x100000001b3ULL ^ v;
        return h;
    }
};

// Records that report on a set must give the same key as its fragments did, otherwise the open
// entry is not found.
SetKey setKeyOf(const Record& r) {
    return SetKey{r.header.ecu.key(), r.header.app.key(), r.tender.processId,
                  r.tender.threadId,  r.messageId,        r.tender.fragmentId};
}

// Swallows what expireAll reports when the scratch decoder is emptied; going to the view's sink,
// those records would replace the message just shown.
class NullSink : public RecordSink {
public:
    void onRecord(const Record&) override {}
};

// For a message whose payload is known not to inflate: the record without its payload.
class SkipPayloads : public RecordFilter {
public:
    bool wanted(const Record&) const override { return false; }
};

// Messages are decoded on their own when shown; the pass over the files already bounded
// the inflate work of the whole input, and marked the payloads that did not inflate.
DecoderLimits viewLimits() {
    DecoderLimits limits;
    limits.inflateCredit = SIZE_MAX / 2;
    return limits;
}

// With "byte" and "bytes", 1 gives "1 byte", while 0 and 2 give "0 bytes" and "2 bytes".
std::string plural(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Fills the whole range or fails: short reads are continued, and reaching the end of the file
// first gives false. pread takes the offset as an argument, so the descriptor's own position plays
// no part.
bool readAll(int fd, uint64_t offset, uint8_t* out, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// The first five figures are given even when they are 0; the troubles after them are named only
// when there are some.
std::string ViewerStatistics::summary() const {
    std::string out = plural(messages, "message", "messages") + " in " +
                      plural(files, "file", "files") + ", " +
                      plural(announcements, "context announcement", "context announcements") +
                      ", " + plural(threadNames, "thread name", "thread names") + ", " +
                      plural(completeSets, "fragment set", "fragment sets") + " reassembled";
    if (incompleteSets)
        out += ", " + plural(incompleteSets, "incomplete fragment set", "incomplete fragment sets");
    if (openSets)
        out += ", " + plural(openSets, "fragment set", "fragment sets") + " still open";
    if (junkRuns)
        out += ", " + plural(junkRuns, "run", "runs") + " of junk (" +
               plural(junkBytes, "byte", "bytes") + ")";
    if (holes)
        out += ", " + plural(holes, "hole", "holes") + " of " +
               plural(holeBytes, "zero byte", "zero bytes") +
               " (slots reserved by a writer that stopped before filling them)";
    if (truncated)
        out += ", " + plural(truncated, "truncated message", "truncated messages");
    if (malformed)
        out += ", " + plural(malformed, "malformed message", "malformed messages");
    return out;
}

// Serves as the splitter's handler and as the sink of the pass's decoder, so one call of read()
// leads through onMessage and decode to onRecord. Nothing in here locks: the public methods of
// ViewerDecoder take the mutex before they call in.
struct ViewerDecoder::State : public MessageHandler, public RecordSink {
    struct Input {
        std::string path;
        int fd = -1;
        // Bytes already fed to the splitter, and so the offset at which the next read of a growing
        // file goes on.
        uint64_t consumed = 0;
        std::unique_ptr<StreamSplitter> splitter;
    };
    // Both vectors are filled together and in order of arrival: the keys serve to mark the
    // fragments if the set fails, the pieces to find them again if it completes.
    struct OpenSet {
        std::vector<Location> pieces;
        std::vector<MessageKey> keys;
    };

    explicit State(std::shared_ptr<const TypeRegistry> t) : types(std::move(t)) { reset(); }
    ~State() override { closeInputs(); }

    // The descriptors must be closed before the list is cleared, as an Input does not close its
    // own. The types are kept, and the new decoders start without learnt names or open sets.
    void reset() {
        closeInputs();
        inputs.clear();
        pass = std::make_unique<Decoder>(types);
        scratch = std::make_unique<Decoder>(types, viewLimits());
        open.clear();
        complete.clear();
        marks.clear();
        markTexts.clear();
        markIndex.clear();
        dropped.clear();
        statistics = ViewerStatistics();
    }

    void closeInputs() {
        for (Input& input : inputs)
            if (input.fd >= 0)
                ::close(input.fd);
    }

    void read(uint32_t file) {
        Input& input = inputs[file];
        struct stat st;
        // Nothing to do unless the file has grown past what was consumed; a file that became
        // shorter is left alone too.
        if (::fstat(input.fd, &st) != 0 || static_cast<uint64_t>(st.st_size) <= input.consumed)
            return;
        std::vector<uint8_t> buffer(kReadSize);
        current.file = file;
        // Reads until pread finds nothing more, so bytes appended after the size check are taken
        // as well.
        for (;;) {
            const ssize_t n =
                ::pread(input.fd, buffer.data(), buffer.size(), static_cast<off_t>(input.consumed));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            // The framing is judged once, from the first bytes, and kept with the splitter for
            // later growth. The splitter is not finished when the file ends, so a message cut off
            // there can be completed by the next catchUp().
            if (!input.splitter)
                input.splitter = std::make_unique<StreamSplitter>(
                    n >= 4 && memcmp(buffer.data(), kStoragePattern, 4) == 0
                        ? StreamSplitter::Framing::Storage
                        : StreamSplitter::Framing::Stream);
            input.consumed += static_cast<uint64_t>(n);
            statistics.bytes += static_cast<uint64_t>(n);
            input.splitter->feed(buffer.data(), static_cast<size_t>(n), *this);
        }
    }

    // The pass: every message of the files in order.
    void onMessage(const RawMessage& message) override {
        ++statistics.messages;
        // These must be set before decoding, because onRecord files what the decoder reports under
        // the current location and key. The file index was set by read().
        current.storage = message.hasStorageHeader;
        current.offset = message.offset;
        current.size = static_cast<uint32_t>(message.size);
        currentKey = keyOf(message.data, message.size);
        pass->decode(message, *this);
    }

    void onProblem(const StreamProblem& problem) override {
        switch (problem.kind) {
            case StreamProblem::Kind::Junk:
                ++statistics.junkRuns;
                statistics.junkBytes += problem.size;
                break;
            case StreamProblem::Kind::Hole:
                ++statistics.holes;
                statistics.holeBytes += problem.size;
                break;
            case StreamProblem::Kind::Truncated:
                ++statistics.truncated;
                break;
            case StreamProblem::Kind::Malformed:
                ++statistics.malformed;
                break;
        }
    }

    // The text is an index from addMarkText. A later mark for the same key replaces the earlier
    // one.
    void mark(const MessageKey& key, uint32_t text, bool skipPayload = false) {
        marks[key] = Mark{text, skipPayload};
    }
    // Many sets fail the same way: each text is kept once.
    uint32_t addMarkText(const std::string& text) {
        const auto it = markIndex.find(text);
        if (it != markIndex.end())
            return it->second;
        // Texts are only appended until the next reset, so an index handed out stays valid.
        markTexts.push_back(text);
        const auto index = static_cast<uint32_t>(markTexts.size() - 1);
        markIndex.emplace(text, index);
        return index;
    }

    // What the pass's decoder made of the current message, and of the fragment sets that it
    // closed.
    void onRecord(const Record& r) override {
        if (r.error == RecordError::IncompleteSet) {
            // A set that timed out, was evicted or contradicted: its fragments say so.
            ++statistics.incompleteSets;
            // The record is about the set and not about the message just read, so the keys stored
            // with the set are marked and currentKey is left alone.
            const auto it = open.find(setKeyOf(r));
            if (it == open.end())
                return;
            const uint32_t text = addMarkText(r.errorText);
            for (const MessageKey& key : it->second.keys)
                mark(key, text);
            open.erase(it);
            return;
        }
        // Needs at least one fragment received; an oversize record without any is handled by the
        // branches below.
        if (r.error == RecordError::OversizeSet && r.fragmentsReceived > 0) {
            // Dropped for its size; the decoder swallows the rest of it.
            ++statistics.incompleteSets;
            const SetKey key = setKeyOf(r);
            const uint32_t text = addMarkText(r.errorText);
            const auto it = open.find(key);
            if (it != open.end()) {
                for (const MessageKey& k : it->second.keys)
                    mark(k, text);
                open.erase(it);
            }
            // The oldest entry makes room, so the list stays at 64 and the search through it for
            // each fragment stays short.
            if (dropped.size() == kMaxDroppedSets)
                dropped.pop_front();
            dropped.emplace_back(key, text);
            return;
        }
        if (r.kind == RecordKind::Fragment) {
            const SetKey key = setKeyOf(r);
            if (r.error != RecordError::None) {
                // A duplicate, which only the sequence tells; unless it is the same message
                // sent twice, which shows as the fragment it is.
                const auto it = open.find(key);
                // A fragment whose key is already in the open set is a repeat of the same bytes.
                // Marking it would also mark the good one, since both share the key.
                if (it == open.end() || std::find(it->second.keys.begin(), it->second.keys.end(),
                                                  currentKey) == it->second.keys.end())
                    mark(currentKey, addMarkText(r.errorText));
                return;
            }
            // Must come before the open set is looked up: the remaining fragments of a dropped set
            // would otherwise start a new entry and be shown as a set still in progress.
            for (const auto& d : dropped)
                if (d.first == key) {
                    mark(currentKey, d.second);
                    return;
                }
            // Creates the entry with the first fragment of a set.
            OpenSet& set = open[key];
            set.pieces.push_back(current);
            set.keys.push_back(currentKey);
            return;
        }
        // A payload that failed to inflate, or was not inflated for the bound of inflate
        // work: shown with that note, never inflated again on each view.
        const bool inflateFailed =
            r.kind == RecordKind::Protobuf &&
            (r.error == RecordError::CorruptCompressed || r.error == RecordError::NotInflated);
        // Goes on afterwards instead of returning, so a set whose joined payload did not inflate
        // is still recorded as complete. The flag makes view() put the payload filter in place.
        if (inflateFailed)
            mark(currentKey, addMarkText(r.errorText), true);
        if (r.kind == RecordKind::Protobuf && r.fragmentCount > 1 &&
            r.fragmentsReceived == r.fragmentCount) {
            // The current message completed a set: remember where all of it is.
            ++statistics.completeSets;
            const auto it = open.find(setKeyOf(r));
            std::vector<Location> pieces;
            // The open entry holds the earlier fragments. For a set of three it has the first two
            // that arrived, and the current message is added as the third.
            if (it != open.end()) {
                pieces = std::move(it->second.pieces);
                open.erase(it);
            }
            // The completing message must stay last, because view() checks the last piece against
            // the bytes it was given.
            pieces.push_back(current);
            complete[currentKey] = std::move(pieces);
            return;
        }
        if (r.kind == RecordKind::Announcement)
            ++statistics.announcements;
        else if (r.kind == RecordKind::Protobuf && r.type &&
                 r.type->name() == "NThreadName.ThreadName")
            ++statistics.threadNames;
    }

    // Reads a message back from its file for reassembly.
    bool readBack(const Location& where, std::vector<uint8_t>& buffer, RawMessage& message) {
        if (where.file >= inputs.size())
            return false;
        const int fd = inputs[where.file].fd;
        size_t prefix = where.storage ? kStorageHeaderSize : 0;
        // Sized for the longer of the two prefixes; without a storage header part of it stays
        // unused.
        buffer.resize(kStorageHeaderSize + where.size);
        // A bare message's offset may point at a serial header, and Location does not record that,
        // so the first four bytes are looked at again.
        if (!where.storage) {
            // The splitter took a serial header in front of a bare message as such.
            if (readAll(fd, where.offset, buffer.data(), kSerialHeaderSize) &&
                memcmp(buffer.data(), kSerialPattern, kSerialHeaderSize) == 0)
                prefix = kSerialHeaderSize;
        }
        // Fetches prefix and message in one go, from the start of the buffer.
        if (!readAll(fd, where.offset, buffer.data(), prefix + where.size))
            return false;
        message = RawMessage();
        // Points into the caller's buffer, so the message is good until that buffer is used for
        // the next piece.
        message.data = buffer.data() + prefix;
        message.size = where.size;
        message.offset = where.offset;
        if (where.storage) {
            // The file may have changed since the pass; without the pattern at this place the
            // stored offset no longer fits.
            if (memcmp(buffer.data(), kStoragePattern, 4) != 0)
                return false;
            message.hasStorageHeader = true;
            // After the four bytes of the pattern come the seconds, at 8 the microseconds and at
            // 12 the ECU id.
            message.storageSeconds = readLe32(buffer.data() + 4);
            message.storageMicroseconds = readLe32(buffer.data() + 8);
            message.storageEcu = Id4::from(buffer.data() + 12);
        }
        return true;
    }

    std::shared_ptr<const TypeRegistry> types;
    std::vector<Input> inputs;
    std::unique_ptr<Decoder> pass;
    // Decodes messages on their own, and sets read back; emptied after every message.
    std::unique_ptr<Decoder> scratch;
    // The message the pass is decoding at the moment; of use only while onMessage runs.
    Location current;
    MessageKey currentKey;
    std::unordered_map<SetKey, OpenSet, SetKeyHash> open;
    // The fragment that completed a set: where all fragments of the set are.
    std::unordered_map<MessageKey, std::vector<Location>, MessageKeyHash> complete;
    // Fragments of sets that were not completed, and duplicates: what was wrong.
    struct Mark {
        uint32_t text;
        bool skipPayload;  // shown without decoding the payload
    };
    std::unordered_map<MessageKey, Mark, MessageKeyHash> marks;
    std::vector<std::string> markTexts;
    std::unordered_map<std::string, uint32_t> markIndex;
    std::deque<std::pair<SetKey, uint32_t>> dropped;
    ViewerStatistics statistics;
    // Kept between views to save allocations; the lock that view() holds keeps two views from
    // sharing it at once.
    std::vector<uint8_t> readBuffer;
    std::mutex mutex;
};

namespace {

// Turns the records of the message being shown into what the viewer shows; the last one is
// the message's own (a set read back gives its fragments first, then the whole).
class ViewSink : public RecordSink {
public:
    // Keeps references and a pointer to things that belong to view(), so it must not outlive that
    // call.
    ViewSink(const Decoder& pass, const std::string* mark, ViewedMessage& out,
             const std::function<const char*(const Record&)>& openSet)
        : m_Pass(pass), m_Mark(mark), m_Out(out), m_OpenSet(openSet) {}

    void onRecord(const Record& r) override {
        // Starts afresh for each record, which is how the last one wins.
        m_Out = ViewedMessage();
        // A record of foreign kind still counts as ours if it has a tender.
        m_Out.ours = r.kind != RecordKind::Foreign || r.tender.present;
        if (!m_Out.ours)
            return;
        // A copy, so that the names can be filled in. They come from the pass's decoder, which has
        // seen the files, whereas the scratch decoder knows just the messages of this view.
        Record shown = r;
        if (r.header.hasExtended)
            if (const std::string* name =
                    m_Pass.contextName(r.header.ecu, r.header.app, r.header.contextId))
                shown.contextName = name;
        if (r.tender.valid && r.tender.hasThreadId)
            if (const std::string* name =
                    m_Pass.threadName(r.header.ecu, r.tender.processId, r.tender.threadId))
                shown.threadName = name;
        if (shown.contextName)
            appendOneLine(*shown.contextName, m_Out.context);

        std::string& line = m_Out.line;
        const Formatted f = appendTextLine(shown, line);
        // The line break has to go before a note is appended, or the note would start a line of
        // its own.
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        // Moves the start back so that the thread's name is part of the payload text. For a thread
        // "main" and a payload at 40, it becomes 40 - (4 + 3) = 33. The length is taken after
        // escaping, as that is how the name stands in the line.
        size_t from = f.payloadBegin;
        if (shown.threadName) {
            std::string thread;
            appendOneLine(*shown.threadName, thread);
            from -= thread.size() + 3;  // "[" thread "] "
        }
        std::string why;
        // A mark from the pass takes precedence; the state of the open set is asked for only when
        // there is none and the fragment itself is in order.
        if (m_Mark)
            why = *m_Mark;
        else if (r.kind == RecordKind::Fragment && r.error == RecordError::None)
            if (const char* open = m_OpenSet(r))
                why = open;
        if (!why.empty()) {
            line += " [error: ";
            appendOneLine(why, line);
            line += ']';
        }
        // Taken after the note was added, so the payload text ends with it too.
        m_Out.payload.assign(line, from, std::string::npos);
    }

private:
    const Decoder& m_Pass;
    const std::string* m_Mark;
    ViewedMessage& m_Out;
    const std::function<const char*(const Record&)>& m_OpenSet;
};

}  // namespace

ViewerDecoder::ViewerDecoder(std::shared_ptr<const TypeRegistry> types)
    : m_State(std::make_unique<State>(std::move(types))) {}

ViewerDecoder::~ViewerDecoder() = default;

// Takes effect at once for messages shown from now on. The pass's decoder keeps the registry it
// was made with until clear() builds a new one.
void ViewerDecoder::setTypes(std::shared_ptr<const TypeRegistry> types) {
    std::lock_guard<std::mutex> lock(m_State->mutex);
    m_State->types = std::move(types);
    m_State->scratch = std::make_unique<Decoder>(m_State->types, viewLimits());
}

void ViewerDecoder::clear() {
    std::lock_guard<std::mutex> lock(m_State->mutex);
    m_State->reset();
}

// Reads the file through before returning, with the mutex held, so views wait for it. The
// descriptor stays open afterwards, for catchUp() and for reading fragments back.
bool ViewerDecoder::addFile(const std::string& path, std::string& error) {
    std::lock_guard<std::mutex> lock(m_State->mutex);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    State::Input input;
    input.path = path;
    input.fd = fd;
    m_State->inputs.push_back(std::move(input));
    ++m_State->statistics.files;
    m_State->read(static_cast<uint32_t>(m_State->inputs.size() - 1));
    return true;
}

void ViewerDecoder::catchUp() {
    std::lock_guard<std::mutex> lock(m_State->mutex);
    for (size_t i = 0; i < m_State->inputs.size(); ++i)
        m_State->read(static_cast<uint32_t>(i));
}

ViewedMessage ViewerDecoder::view(const uint8_t* data, size_t size) const {
    State& s = *m_State;
    std::lock_guard<std::mutex> lock(s.mutex);
    ViewedMessage out;
    const MessageKey key = keyOf(data, size);
    const auto marked = s.marks.find(key);
    // Points into the shared texts, which cannot change while the lock is held.
    const std::string* mark = marked == s.marks.end() ? nullptr : &s.markTexts[marked->second.text];
    const bool skipPayload = marked != s.marks.end() && marked->second.skipPayload;
    SkipPayloads skip;
    // The filter is a local object, so it has to be taken out again before returning.
    s.scratch->setFilter(skipPayload ? &skip : nullptr);
    // Owns the text whose pointer the function below returns, so it must live as long as the sink
    // is in use.
    std::string openText;
    const std::function<const char*(const Record&)> openSet = [&](const Record& r) {
        const auto it = s.open.find(setKeyOf(r));
        if (it == s.open.end())
            return static_cast<const char*>(nullptr);
        // With three fragments read of a set of five this gives "incomplete fragment set: 3 of 5
        // fragments so far".
        openText = "incomplete fragment set: " + std::to_string(it->second.keys.size()) + " of " +
                   std::to_string(r.fragmentCount) + " fragments so far";
        return openText.c_str();
    };
    ViewSink sink(*s.pass, mark, out, openSet);

    bool shown = false;
    const auto whole = s.complete.find(key);
    if (whole != s.complete.end()) {
        shown = true;
        RawMessage piece;
        // Plays the whole set through the scratch decoder again. The sink keeps the last record,
        // so the joined one replaces those of the single fragments.
        for (const Location& where : whole->second) {
            // The last piece is the message shown itself, unless the file changed under the
            // viewer (or another message has the same key).
            const bool last = &where == &whole->second.back();
            // Reading back must come first, as it fills the piece that is then compared. A failure
            // at any piece gives up the set and falls back to the message alone.
            if (!s.readBack(where, s.readBuffer, piece) ||
                (last && (piece.size != size || memcmp(piece.data, data, size) != 0))) {
                shown = false;
                break;
            }
            s.scratch->decode(piece, sink);
        }
        NullSink none;
        // Drops what a replay that stopped halfway has left open, before the message is decoded
        // again below or another view begins.
        s.scratch->expireAll(none, "");
    }
    // Decodes the viewer's own bytes, for messages that completed no set and for sets that could
    // not be replayed. In the second case a note is added to the payload.
    if (!shown) {
        RawMessage message;
        message.data = data;
        message.size = size;
        s.scratch->decode(message, sink);
        NullSink none;
        s.scratch->expireAll(none, "");
        if (whole != s.complete.end() && out.ours)
            out.payload += " [error: the fragments of this set can no longer be read]";
    }
    s.scratch->setFilter(nullptr);
    return out;
}

ViewerStatistics ViewerDecoder::statistics() const {
    std::lock_guard<std::mutex> lock(m_State->mutex);
    ViewerStatistics s = m_State->statistics;
    // Taken from the map at the time of the call, because the pass keeps no count of open sets.
    s.openSets = m_State->open.size();
    return s;
}

}  // namespace qel::tools::viewer
