#pragma once

#include <stdint.h>

#include <qel/base/ipc/IPCDescription.h>
#include <qel/base/ipc/RequestDescription.h>

namespace qel::base::log {

// The interface by which processes hand their log records to a collecting process: no events
// and one request, "LogMessage" (id 0), whose one parameter is a content piece as a byte block.
// Each side has its own instance, made on first use.
const ipc::IPCDescription& clientLogInterface();
const ipc::IPCDescription& serverLogInterface();

// The "LogMessage" request of either instance.
const ipc::RequestDescription& clientLogMessageRequest();
const ipc::RequestDescription& serverLogMessageRequest();

}  // namespace qel::base::log
