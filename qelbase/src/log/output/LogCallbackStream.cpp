#include "log/output/LogCallbackStream.h"

#include <memory>
#include <vector>

#include "log/ClassContext.h"
#include "log/dlt/Encoding.h"

namespace qel::base::log {

namespace {

// Messages up to this size (every text record) are framed on the stack.
constexpr size_t kStackFrameSize = 2048;

// Larger messages of this thread not inside a callback use one growing buffer.
thread_local std::vector<unsigned char> t_LargeFrame;
thread_local unsigned int t_CallbackDepth __attribute__((tls_model("initial-exec"))) = 0;

}  // namespace

LogCallbackStream::LogCallbackStream(boost::shared_ptr<LogContentQueue> queue, LogCallback callback,
                                     bool withStorageHeader)
    : LogStream(std::move(queue)),
      m_Callback(callback),
      m_WithStorageHeader(withStorageHeader),
      m_Mutex("LogCallbackStream"),
      m_CallCounter(0) {
    classContext<LogCallbackStream>();
    attachToQueue();
}

LogCallbackStream::~LogCallbackStream() {
    detachFromQueue();
}

void LogCallbackStream::write(const char* data, size_t length) {
    // A message whose LEN would not fit its 16 bits cannot be framed.
    if (length + dlt::kFramePrefixSize > dlt::kMaxMessageLength) {
        countLost();
        return;
    }
    const size_t size = framedSize(length, m_WithStorageHeader);
    if (size <= kStackFrameSize) {
        unsigned char frame[kStackFrameSize];
        frameAt(frame, data, length, m_WithStorageHeader, 0);
        deliver(frame, size);
        return;
    }
    // A callback that logs a large message must not overwrite the one it is looking at.
    std::unique_ptr<unsigned char[]> own;
    unsigned char* frame;
    if (t_CallbackDepth == 0) {
        if (t_LargeFrame.size() < size)
            t_LargeFrame.resize(size);
        frame = t_LargeFrame.data();
    } else {
        own.reset(new unsigned char[size]);
        frame = own.get();
    }
    frameAt(frame, data, length, m_WithStorageHeader, 0);
    deliver(frame, size);
}

void LogCallbackStream::deliver(unsigned char* frame, size_t size) {
    unsigned char* counter = frame + (m_WithStorageHeader ? dlt::kStorageHeaderSize : 0) + 1;
    os::ScopedLock lock(m_Mutex);
    *counter = m_CallCounter++;
    ++t_CallbackDepth;
    m_Callback(reinterpret_cast<const char*>(frame), size);
    --t_CallbackDepth;
}

}  // namespace qel::base::log
