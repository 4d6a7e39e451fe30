/*
 * Turns a protobuf message into one or more binary log records on the given logger. The payload is
 * serialized, compressed when that pays, and only then measured against the fragment limit, so a
 * message that shrinks enough still goes out whole. The size helpers compute such limits, where 0
 * means no splitting.
 */
#include "log/dlt/ProtobufConversion.h"

#include <google/protobuf/message_lite.h>
#include <boost/format.hpp>

#include <qel/base/log/Context.h>
#include <qel/base/log/ProcessState.h>
#include "os/Clock.h"
#include "strings/Lookup2.h"

namespace qel::base::log::dlt {

namespace {

constexpr unsigned int kCompressionThreshold = 100;

unsigned int now100us() {
    return static_cast<unsigned int>(Context::timestamp());
}

}  // namespace

unsigned int streamFragmentPayload() {
    const unsigned int size = state::logContainerMaxSize();
    // The comparison keeps the unsigned subtraction from wrapping around.
    return size > kFragmentOverhead ? size - kFragmentOverhead : 0;
}

size_t fragmentPayloadWithin(size_t maxMessageSize) {
    const size_t limit =
        maxMessageSize > kFragmentOverhead ? maxMessageSize - kFragmentOverhead : 0;
    const size_t stream = streamFragmentPayload();
    // A stream payload of 0 sets no bound: with limit 500, stream 0 gives 500 and stream 300 gives
    // 300.
    return stream != 0 && stream < limit ? stream : limit;
}

uint32_t newFragmentId(const void* key, size_t length) {
    // The type name repeats between messages, so the clock as initial value varies the id.
    return strings::hash(key, length, static_cast<uint32_t>(os::clock::monotonic10us()));
}

void logProtobufAsBinary(IMessageLogger& self, boost::shared_ptr<Anchor> anchor,
                         EMessageLogInfo level, const google::protobuf::MessageLite& message,
                         const DltTender& tender, unsigned int maxFragmentPayload) {
    const std::string typeName = message.GetTypeName();
    if (!message.IsInitialized()) {
        const std::string text =
            (boost::format("Can't serialize message of type \"%1%\" because it is missing "
                           "required fields") %
             typeName)
                .str();
        self.LogMessage(anchor, text, std::string(), lowerToWarn(level), now100us(), tender);
        return;
    }
    const unsigned int messageId = strings::hash(typeName, 0);
    std::string data = message.SerializeAsString();
    // Changes data only when it returns true: 100 bytes deflated to 80 are replaced, to 81 they
    // stay as serialized.
    const bool compressed = IMessageLogger::compress(data, kCompressionThreshold);
    const size_t chunk = maxFragmentPayload;
    const uint32_t fragmentId = newFragmentId(typeName.data(), typeName.size());

    DltTender copy(tender);
    // Marked before splitting, because the fragments are cut from the compressed bytes.
    if (compressed)
        copy.set_compression(DltTender::ZLIB);
    if (chunk == 0 || data.size() <= chunk) {
        self.LogMessage(anchor, messageId, data, level, now100us(), copy);
        return;
    }
    forEachFragment(data, chunk, copy, fragmentId,
                    [&](const std::string& fragment, const DltTender& fragmentTender) {
                        self.LogMessage(anchor, messageId, fragment, level, now100us(),
                                        fragmentTender);
                    });
}

}  // namespace qel::base::log::dlt
