#pragma once

// The records of every kind the library writes, for the tests that read them back with a peer
// (the decoder, the viewer): one writer, so that each reader is checked against the same records.
#include <pthread.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include <qel/base/log/Context.h>
#include <qel/base/log/IMessageLogger.h>
#include <qel/base/log/Limiters.h>
#include <qel/base/log/Logger.h>
#include <qel/base/log/PerfLog.pb.h>

namespace qel::test {

// A performance batch of one lookup and `items` items: 5 items are compressed and sent whole,
// 600 are compressed and fragmented.
inline NPerfLog::PerfLog perfLogBatch(int items) {
    NPerfLog::PerfLog m;
    auto* lookup = m.add_lookups();
    lookup->set_id(11);
    lookup->set_name("batch");
    for (int i = 0; i < items; ++i) {
        auto* item = m.add_items();
        item->set_type(NPerfLog::Item::END);
        item->set_timestamp_us(1000000 + 10 * static_cast<uint64_t>(i));
        item->set_id(11);
        item->set_duration_us(static_cast<uint64_t>(i));
        item->set_text("step " + std::to_string(i));
    }
    return m;
}

inline base::log::DltTender tenderOfThisThread() {
    base::log::DltTender t;
    t.set_process_id(static_cast<uint32_t>(getpid()));
    t.set_thread_id(static_cast<uint32_t>(pthread_self()));
    return t;
}

// The text records of every kind through `texts`, in this order: fatal 1, error two, warn 3.5,
// debug 4, verbose beef (a printf format at each level); "info text" with the note "info note";
// "limited 1" and "limited 10" of ten records through a limiter that lets one in ten pass (the
// second noted); 3000 'L' from a stream; with `hugeText`, 60000 'V' (beyond one frame); then
// "utf-8 ü and a newline\nin one record".
inline void writeTextKinds(base::log::ContextStandard& texts, bool hugeText) {
    using namespace qel::base::log;
    texts.fatal("fatal %d", 1);
    texts.error("error %s", "two");
    texts.warn("warn %.1f", 3.5);
    texts.debug("debug %u", 4u);
    texts.verbose("verbose %x", 0xbeef);
    // No level of a context gives INFO; the message logger takes it directly, with a note.
    Logger::getMessageLogger()->LogMessage(
        texts.getAnchor(), "info text", "info note", EMessageLogInfo::INFO,
        static_cast<unsigned int>(Context::timestamp()), tenderOfThisThread());
    LimitByCount everyTenth(10);
    for (int i = 1; i <= 10; ++i)
        texts.debug(&everyTenth, "limited %d", i);
    std::ostringstream longText;
    longText << std::string(3000, 'L');
    texts.debug(&longText);
    if (hugeText)
        Logger::getMessageLogger()->LogMessage(
            texts.getAnchor(), std::string(60000, 'V'), "", EMessageLogInfo::DEBUG,
            static_cast<unsigned int>(Context::timestamp()), tenderOfThisThread());
    texts.debug("utf-8 \xc3\xbc and a newline\nin one record");
}

}  // namespace qel::test
