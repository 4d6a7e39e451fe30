/*
 * Lets a test write a configuration file, load it through config and then ask what was stored and
 * what was logged. The log queries read the recorder, so they cover what was logged since its last
 * clear(); a test that loops over cases clears config and recorder between them. Which load path
 * ran is deduced from the monitor names in the logged protobuf batches.
 */
#pragma once

#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include <qel/base/config/ConfigurationImpl.h>
#include <qel/base/log/PerfLog.pb.h>

#include "config/Encryption.h"
#include "support/CoreFixture.h"
#include "support/TempDir.h"

namespace qel::test {

// A recording logger, a fresh configuration and a scratch directory per test.
class ConfigFixture : public CoreFixture {
protected:
    // A derived fixture with its own SetUp must call this one first, or config stays null.
    void SetUp() override {
        CoreFixture::SetUp();
        config = boost::make_shared<qel::base::config::ConfigurationImpl>();
    }

    // Writes bytes to dir/name and returns the path.
    std::string writeFile(const std::string& name, const std::string& bytes) {
        return scratch.write(name, bytes);
    }

    // The signature stays in clear and the scrambling starts at the first body byte. An empty text
    // gives the signature alone.
    static std::string scrambled(const std::string& plain) {
        std::string body = plain;
        if (!body.empty())
            qel::base::config::encryptBuffer(&body[0], body.size());
        return std::string(qel::base::config::crypt::kSignature,
                           qel::base::config::crypt::kSignatureSize) +
               body;
    }

    // Reads entry 0. The default text keeps an absent key apart from a key stored with an empty
    // value.
    std::string value(const std::string& section, const std::string& key) const {
        return config->getSection(section)->getValue(key)->getString(0, "<missing>");
    }

    // Texts logged at a severity.
    std::vector<std::string> logged(int severity) const {
        std::vector<std::string> out;
        for (const auto& c : recorder->callsOf(RecordingMessageLogger::TEXT))
            if (c.level == severity)
                out.push_back(c.text);
        return out;
    }

    bool loggedContaining(int severity, const std::string& part) const {
        for (const auto& t : logged(severity))
            if (t.find(part) != std::string::npos)
                return true;
        return false;
    }

    // Names of the KPI monitors whose batches were logged.
    std::vector<std::string> monitorsLogged() const {
        std::vector<std::string> names;
        for (const auto& c : recorder->callsOf(RecordingMessageLogger::PROTOBUF)) {
            NPerfLog::PerfLog batch;
            // The note is compared first because bytes of another message type could also parse as
            // a PerfLog.
            if (c.note == "NPerfLog.PerfLog" && batch.ParseFromString(c.text))
                for (const auto& lookup : batch.lookups())
                    names.push_back(lookup.name());
        }
        return names;
    }

    bool bufferedPathUsed() const {
        for (const auto& n : monitorsLogged())
            if (n == "load_buffered")
                return true;
        return false;
    }

    // Must be declared before dir, whose initialiser calls scratch.path().
    TempDir scratch{"qel-config"};
    const std::string dir = scratch.path();
    boost::shared_ptr<qel::base::config::ConfigurationImpl> config;
};

}  // namespace qel::test
