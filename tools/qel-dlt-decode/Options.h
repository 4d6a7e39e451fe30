#pragma once

#include <string>
#include <vector>

namespace qel::tools {

// What one run of qel-dlt-decode does, as given on its command line.
struct DecodeOptions {
    std::vector<std::string> files;  // "-" or none: standard input
    bool merge = false;
    std::string connectHost;  // --connect HOST:PORT
    std::string connectPort;
    bool follow = false;  // reconnect (--connect), or follow the one file
    std::vector<std::string> descriptors;
    std::vector<std::string> apps;
    std::string contextPattern;
    std::string grepPattern;
    int level = 0;  // 0: every level
    bool json = false;
    bool storageTime = false;  // --time storage
    bool help = false;
    bool version = false;
};

// Parses argv[1..]; false with one line in `error` for an unknown option or a bad value.
bool parseDecodeOptions(int argc, char* const* argv, DecodeOptions& options, std::string& error);

const char* decodeUsage();

}  // namespace qel::tools
