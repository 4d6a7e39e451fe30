#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

namespace qel::tools::dltdecode {
class TypeRegistry;
}

namespace qel::tools::viewer {

// What the viewer shows of one message.
struct ViewedMessage {
    // A record of the logging library. Other messages are left as the viewer shows them.
    bool ours = false;
    // The context's full name from its announcement; empty when none was seen.
    std::string context;
    // The thread name in brackets where known, then the payload as qel-dlt-decode prints it
    // (text and note, the protobuf message in text form, the announcement, a fragment), then
    // what was wrong, as "[error: ...]".
    std::string payload;
    // The whole line as qel-dlt-decode prints it (time, ECU, application, context, level,
    // thread, payload), for the plugin's panel.
    std::string line;
};

struct ViewerStatistics {
    size_t files = 0;
    uint64_t bytes = 0;
    uint64_t messages = 0;
    uint64_t announcements = 0;
    uint64_t threadNames = 0;
    uint64_t completeSets = 0;    // fragment sets reassembled
    uint64_t incompleteSets = 0;  // that timed out, were evicted, dropped or contradicted
    uint64_t openSets = 0;        // still waiting for fragments
    uint64_t junkRuns = 0;
    uint64_t junkBytes = 0;
    uint64_t holes = 0;
    uint64_t holeBytes = 0;
    uint64_t truncated = 0;
    uint64_t malformed = 0;

    // One line for people: "3 messages in 1 file, 2 context announcements, ...".
    std::string summary() const;
};

// The decoding behind the dlt-viewer plugin. The viewer asks for single messages in whatever
// order it shows them, and again whenever it repaints, searches or exports; but context names
// come from announcements, thread names from ThreadName records, and a binary record from all
// of its fragments. So the files the viewer opened are read once first (and again as they
// grow while the viewer receives), and what that pass learnt is looked up when a message is
// shown: names from the pass's decoder, and for the fragment that completed a set, where all
// fragments of the set are in the files, so that the set is read back and reassembled (only
// the places are kept, not the data). Every other message is decoded on its own, which gives
// the same result as in sequence. Thread-safe: the viewer calls from its indexing threads too.
class ViewerDecoder {
public:
    explicit ViewerDecoder(std::shared_ptr<const dltdecode::TypeRegistry> types);
    ~ViewerDecoder();
    ViewerDecoder(const ViewerDecoder&) = delete;
    ViewerDecoder& operator=(const ViewerDecoder&) = delete;

    // The types to show protobuf records with (the library's own and those of descriptor
    // sets); what the pass learnt stays.
    void setTypes(std::shared_ptr<const dltdecode::TypeRegistry> types);

    // Forgets every file and what was learnt from them.
    void clear();
    // Reads a file the viewer opened (after those added before), with or without storage
    // headers, to its current end. False with the reason when it cannot be opened.
    bool addFile(const std::string& path, std::string& error);
    // Reads what was appended to the files since.
    void catchUp();

    // One message as the viewer holds it, from HTYP to the end of the payload.
    ViewedMessage view(const uint8_t* data, size_t size) const;

    ViewerStatistics statistics() const;

private:
    struct State;
    std::unique_ptr<State> m_State;
};

}  // namespace qel::tools::viewer
