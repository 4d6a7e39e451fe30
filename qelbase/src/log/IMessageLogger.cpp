/*
 * Gives the message logger interface its destructor, defined out of line.
 */
#include <qel/base/log/IMessageLogger.h>

namespace qel::base::log {

IMessageLogger::~IMessageLogger() = default;

}  // namespace qel::base::log
