// libFuzzer target for the control requests a viewer sends to the server output: bytes of three
// viewers fed in pieces into their request readers, every request answered as the server
// answers it.
//
// The first byte seeds the piece sizes and which viewer sends each piece; the rest is the
// stream. No reader may hold more than the largest request, every request gets at least one
// answer, every answer must be a control response that DLT readers can split (LEN within 16
// bits), and no single allocation may grow with what a header announces.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include <qel/base/log/Context.h>
#include <qel/base/log/ContextImplementation.h>
#include <qel/base/log/ProcessState.h>

#include "FuzzSupport.h"
#include "log/ControlLevels.h"
#include "log/output/DltControl.h"

namespace {

using namespace qel::base;
namespace fuzz = qel::test::fuzz;
namespace control = log::dltcontrol;

constexpr size_t kAllocationBound = 256 * 1024;
constexpr int kViewers = 3;

void wrong(const char* what, size_t size) {
    fprintf(stderr, "%s (%zu bytes)\n", what, size);
    abort();
}

// An answer piece from the ECU id on: ECU id, timestamp, MSIN, NOAR, DA1, DC1, then at least the
// service id and the status.
void checkAnswer(const control::Piece& piece) {
    if (piece.size() < 18 + 5)
        wrong("answer too short", piece.size());
    if (piece.size() + 4 > 65535)
        wrong("answer beyond the 16-bit LEN", piece.size());
    if (piece[8] != control::kMsinResponse || piece[9] != 1 ||
        std::string(reinterpret_cast<const char*>(&piece[10]), 4) != std::string("DA1\0", 4) ||
        std::string(reinterpret_cast<const char*>(&piece[14]), 4) != std::string("DC1\0", 4))
        wrong("not a control response", piece.size());
}

std::vector<std::unique_ptr<log::ContextStandard>>* g_Contexts = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietLogging("[main]\nsocket_control=on\n");
    log::state::setIdentity("FZEC", "FZAP");
    log::ContextImplementation::ensureRegistry();
    // Contexts for the requests to find: ids come from the names, so some share a prefix.
    g_Contexts = new std::vector<std::unique_ptr<log::ContextStandard>>;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "fuzz::Control" + std::to_string(i) + std::string(i * 20, 'n');
        g_Contexts->push_back(std::make_unique<log::ContextStandard>(name.c_str(), 0xD0F, nullptr));
    }
    fuzz::AllocationWatch::install(kAllocationBound);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    log::ControlLevels::reset("fuzzed application");
    control::RequestReader readers[kViewers];
    fuzz::AllocationWatch::begin();
    fuzz::forEachPiece(data, size, [&](const char* piece, size_t length, uint32_t choice) {
        control::RequestReader& reader = readers[choice % kViewers];
        reader.feed(piece, length, [](const control::Request& request) {
            const std::vector<control::Piece> answers = control::answer(request, "fuzz");
            if (answers.empty())
                wrong("request without answer", request.payload.size());
            for (const auto& answer : answers)
                checkAnswer(answer);
        });
        if (reader.buffered() > control::kMaxRequestLength)
            wrong("reader holds more than one request", reader.buffered());
    });
    fuzz::AllocationWatch::end("reading requests", size);
    return 0;
}
