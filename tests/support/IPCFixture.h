#pragma once

// The fixture of the IPC tests that link the internal archive: the library's records with echo
// off, and the texts of one class's records.
#include <string>
#include <vector>

#include <qel/base/log/ProcessState.h>

#include "support/CoreFixture.h"
#include "support/IPCTestSupport.h"

namespace qel::test::ipc {

class IPCFixture : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        base::log::state::setOutputMask(0x400);
    }

    // Texts of the records at `level` whose context name ends with `name`.
    std::vector<std::string> textsOf(const std::string& name,
                                     base::log::EMessageLogInfo level) const {
        std::vector<std::string> out;
        for (const auto& call : recorder->callsOf(RecordingMessageLogger::TEXT)) {
            const bool named =
                call.name.size() >= name.size() &&
                call.name.compare(call.name.size() - name.size(), name.size(), name) == 0;
            if (named && call.level == static_cast<int>(level))
                out.push_back(call.text);
        }
        return out;
    }
    std::vector<std::string> decoderWarnings() const {
        return textsOf("qel::base::ipc::IPCDecoder", base::log::EMessageLogInfo::WARN);
    }
    std::vector<std::string> decoderErrors() const {
        return textsOf("qel::base::ipc::IPCDecoder", base::log::EMessageLogInfo::ERROR);
    }
    std::vector<std::string> encoderErrors() const {
        return textsOf("qel::base::ipc::IPCEncoder", base::log::EMessageLogInfo::ERROR);
    }
};

}  // namespace qel::test::ipc
