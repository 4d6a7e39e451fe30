#pragma once

#include <stdio.h>

#include "support/RecordingMessageLogger.h"

namespace qel::test {

// Writes every text record to standard error as "[severity] text", where a death test sees it.
class StderrMessageLogger : public RecordingMessageLogger {
public:
    void LogMessage(boost::shared_ptr<base::log::Anchor> anchor, const std::string& text,
                    const std::string& note, base::log::EMessageLogInfo level,
                    unsigned int timestamp, const base::log::DltTender& tender) override {
        fprintf(stderr, "[%d] %s\n", static_cast<int>(level), text.c_str());
        RecordingMessageLogger::LogMessage(anchor, text, note, level, timestamp, tender);
    }
};

}  // namespace qel::test
