#pragma once

#include <string>

#include "Runner.h"

namespace qel::tools {

// Follows the file at `path` while it is written, until interrupted: shows each message once as
// it is stored. The library's file output hands out the places of its messages in advance in a
// file grown ahead with zeros and writes each message's first bytes last, so a place whose
// first bytes are zero is not written yet and is waited at. A place a killed writer left
// unfilled (a hole), with whole messages behind it, is passed once it stays so for a while
// (and its messages are still shown if they come later). When the path is replaced by a fresh
// run, renamed away (as kept files are) or truncated and written anew, the old file's content is
// read to its end and the new file followed from its start. Returns the exit status.
int followFile(const std::string& path, Runner& runner);

}  // namespace qel::tools
