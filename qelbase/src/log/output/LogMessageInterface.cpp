#include "log/output/LogMessageInterface.h"

namespace qel::base::log {

namespace {

constexpr uint32_t kLogMessageId = 0;
constexpr const char* kLogMessageName = "LogMessage";

ipc::IPCDescription makeLogInterface() {
    ipc::IPCDescription description;
    description.addRequest(ipc::RequestDescription(kLogMessageName, kLogMessageId)
                               .addParameter(IPC::DataDescription::TYPE_BYTES));
    return description;
}

}  // namespace

const ipc::IPCDescription& clientLogInterface() {
    static const ipc::IPCDescription description = makeLogInterface();
    return description;
}

const ipc::IPCDescription& serverLogInterface() {
    static const ipc::IPCDescription description = makeLogInterface();
    return description;
}

const ipc::RequestDescription& clientLogMessageRequest() {
    return *clientLogInterface().findRequest(kLogMessageId);
}

const ipc::RequestDescription& serverLogMessageRequest() {
    return *serverLogInterface().findRequest(kLogMessageId);
}

}  // namespace qel::base::log
