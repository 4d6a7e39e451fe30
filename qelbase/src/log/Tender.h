#pragma once

#include <pthread.h>
#include <stdint.h>

#include <qel/base/log/IMessageLogger.h>

#include "log/ProcessStateInternal.h"

namespace qel::base::log {

// The tender every record carries from its context: process id and calling thread.
inline DltTender freshTender() {
    DltTender tender;
    tender.set_process_id(hot::processId());
    tender.set_thread_id(static_cast<uint32_t>(pthread_self()));
    return tender;
}

}  // namespace qel::base::log
