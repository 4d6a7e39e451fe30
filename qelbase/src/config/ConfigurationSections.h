#pragma once

#include <qel/base/config/ConfigurationImpl.h>

#include "config/NamedTable.h"

namespace qel::base::config {

// The sections of a ConfigurationImpl. Its loader creates sections in it directly.
struct ConfigurationImpl::Sections : detail::NamedTable<ISection> {};

}  // namespace qel::base::config
