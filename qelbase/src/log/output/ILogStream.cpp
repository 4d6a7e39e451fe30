/*
 * Passes each sent piece straight to write, without buffering, locking or checks.
 */
#include <qel/base/log/ILogStream.h>

namespace qel::base::log {

ILogStream::~ILogStream() = default;

void ILogStream::send(const char* data, size_t length) {
    write(data, length);
}

}  // namespace qel::base::log
