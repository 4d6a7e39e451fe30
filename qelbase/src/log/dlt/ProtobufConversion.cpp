#include "log/dlt/ProtobufConversion.h"

#include <google/protobuf/message_lite.h>
#include <boost/format.hpp>

#include <qel/base/log/Context.h>
#include <qel/base/log/ProcessState.h>
#include "os/Clock.h"
#include "strings/Lookup2.h"

namespace qel::base::log {

namespace {

constexpr unsigned int COMPRESSION_THRESHOLD = 100;
constexpr unsigned int CONTAINER_RESERVE = 100;

unsigned int now100us() {
    return static_cast<unsigned int>(Context::timestamp());
}

}  // namespace

unsigned int streamFragmentPayload() {
    const unsigned int size = state::logContainerMaxSize();
    return size > CONTAINER_RESERVE ? size - CONTAINER_RESERVE : 0;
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
    const bool compressed = IMessageLogger::compress(data, COMPRESSION_THRESHOLD);
    const size_t chunk = maxFragmentPayload;
    const size_t count = chunk == 0 ? (data.empty() ? 0 : 1) : (data.size() + chunk - 1) / chunk;
    const uint32_t fragmentId =
        strings::hash(typeName, static_cast<uint32_t>(os::clock::monotonic10us()));

    DltTender copy(tender);
    if (compressed)
        copy.set_compression(DltTender::ZLIB);
    if (count <= 1) {
        self.LogMessage(anchor, messageId, data, level, now100us(), copy);
        return;
    }
    copy.set_fragment_count(static_cast<uint32_t>(count));
    copy.set_fragment_id(fragmentId);
    std::string fragment;
    for (size_t i = 0; i < count; ++i) {
        fragment.assign(data, i * chunk, chunk);
        copy.set_fragment_index(static_cast<uint32_t>(i));
        self.LogMessage(anchor, messageId, fragment, level, now100us(), copy);
    }
}

}  // namespace qel::base::log
