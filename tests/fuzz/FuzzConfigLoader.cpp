// libFuzzer target for the configuration loader: text, scrambled text and command lines through
// every read path (string, buffered file, streamed file, both decryption filters).
//
// The first byte picks the path; the rest is the input. Inputs whose text could name an include
// key are skipped, so that the fuzzer never makes the loader read files of the machine (any
// regular file would be read, large ones too); includes are covered by the unit tests.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/make_shared.hpp>

#include <qel/base/config/ConfigurationImpl.h>
#include <qel/base/log/IContext.h>
#include <qel/base/log/IMessageLogger.h>
#include <qel/base/log/LogBag.h>
#include <qel/base/log/ProcessState.h>

#include "config/ConfigurationLoader.h"
#include "config/DecryptionFilters.h"
#include "config/Encryption.h"
#include "support/NullMessageLogger.h"

namespace {

using namespace qel::base;

std::string scrambled(const std::string& text) {
    std::string body = text;
    if (!body.empty())
        config::encryptBuffer(&body[0], body.size());
    return std::string(config::crypt::kSignature, config::crypt::kSignatureSize) + body;
}

// The text the loader sees when it reads bytes.
std::string visibleText(const std::string& bytes) {
    if (!config::crypt::hasSignature(bytes.data(), bytes.size()))
        return bytes;
    std::string text = bytes.substr(config::crypt::kSignatureSize);
    if (!text.empty())
        config::decryptBuffer(&text[0], text.size());
    return text;
}

bool mayInclude(const std::string& text) {
    for (const char* key : {"include", "config", "bincfg"})
        if (text.find(key) != std::string::npos)
            return true;
    return false;
}

const std::string& scratchFile() {
    static const std::string path = [] {
        char name[] = "/tmp/qel_fuzz_config_XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0)
            close(fd);
        return std::string(name);
    }();
    return path;
}

void writeScratch(const std::string& bytes) {
    std::ofstream out(scratchFile(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

template <typename Filter>
void loadFiltered(config::ConfigurationImpl* configuration, const std::string& bytes) {
    boost::iostreams::filtering_istream in;
    in.push(Filter());
    in.push(boost::iostreams::array_source(bytes.data(), bytes.size()));
    config::ConfigurationImpl::Loader(configuration).load(in, true, true);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // No console echo: the fuzzer's own output stays readable and the runs stay fast.
    log::state::setOutputMask(log::IContext::DEFAULT_MASK & ~log::IContext::MASK_ECHO);
    log::LogBag::setIMessageLogger(boost::make_shared<qel::test::NullMessageLogger>());
    atexit([] { unlink(scratchFile().c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    if (mayInclude(input) || mayInclude(visibleText(input)))
        return 0;

    config::ConfigurationImpl configuration;
    switch (mode % 8) {
        case 0:
            configuration.loadString(input);
            break;
        case 1: {
            std::istringstream in(input);
            configuration.load(in, (mode & 0x10) != 0, (mode & 0x20) != 0);
            break;
        }
        case 2:
            writeScratch(input);
            configuration.loadFile(scratchFile(), (mode & 0x10) != 0);
            break;
        case 3:
            writeScratch(scrambled(input));
            configuration.loadFile(scratchFile(), (mode & 0x10) != 0);
            break;
        case 4:
            loadFiltered<config::AutoDecryptionFilter>(&configuration, input);
            break;
        case 5:
            loadFiltered<config::BinaryDecryptionFilter>(&configuration, input);
            break;
        case 6:
            loadFiltered<config::AutoDecryptionFilter>(&configuration, scrambled(input));
            break;
        default: {
            // Arguments separated by NUL bytes.
            std::vector<std::string> args{"prog"};
            std::string current;
            for (const char c : input) {
                if (c == '\0') {
                    args.push_back(current);
                    current.clear();
                } else {
                    current += c;
                }
            }
            args.push_back(current);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(&a[0]);
            configuration.parseCommandLine(static_cast<int>(argv.size()), argv.data(),
                                           (mode & 0x10) != 0, (mode & 0x20) != 0);
            break;
        }
    }
    // Read back everything that was stored.
    std::ostringstream out;
    configuration.print(out, false);
    for (int i = 0; i < configuration.getSectionCount(); ++i) {
        const auto section = configuration.getSection(i).second;
        for (int k = 0; k < section->getValueCount(); ++k) {
            const auto value = section->getValue(k).second;
            value->getColor(0, config::Color());
            value->getDouble(0, 0);
            value->getBool(0, false);
            value->split(",", " ", 0);
        }
    }
    return 0;
}
