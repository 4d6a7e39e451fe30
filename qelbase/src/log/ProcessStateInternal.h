#pragma once

#include <boost/shared_ptr.hpp>

namespace qel::base::log {

class IMessageLogger;

// A new message logger (startup or real) makes every context register once more.
void bumpMessageLoggerGeneration();
// Keeps a replaced message logger alive until exit: a record on another thread may still be
// inside it.
void retireMessageLogger(const boost::shared_ptr<IMessageLogger>& logger);

}  // namespace qel::base::log
