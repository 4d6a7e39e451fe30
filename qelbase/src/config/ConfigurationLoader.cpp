#include <limits.h>
#include <stdlib.h>

#include <exception>
#include <sstream>
#include <streambuf>

#include <boost/iostreams/filtering_stream.hpp>
#include <boost/make_shared.hpp>

#include <qel/base/config/ConfigurationLoader.h>
#include <qel/base/config/DecryptionFilters.h>
#include <qel/base/config/Encryption.h>
#include <qel/base/config/SectionImpl.h>
#include <qel/base/log/KPIMonitor.h>
#include "os/Path.h"
#include "strings/StringUtil.h"

#include "config/ConfigLog.h"

namespace qel::base::config {

using strings::StringUtil;

namespace {

const char* const BLANKS = " \t";

log::Context& kpiLog() {
    static log::ContextStandard s_Log(typeid(ConfigurationImpl::Loader), "KPI");
    return s_Log;
}

// Exposes a memory block to an istream once, without copying it.
class OneShotReadBuf : public std::streambuf {
public:
    OneShotReadBuf(char* data, size_t size) { setg(data, data, data + size); }
};

void raise(ConfigurationImpl::Loader::SubstResult& result,
           ConfigurationImpl::Loader::SubstResult outcome) {
    if (outcome > result)
        result = outcome;
}

bool isIncludeKey(const std::string& key) {
    return key == "include" || key == "config" || key == "bincfg";
}

// The name by which a file is recognised when it is included again.
std::string fileIdentity(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

}  // namespace

ConfigurationImpl::Loader::Loader(ConfigurationImpl* configuration)
    : m_Configuration(configuration), m_CurrentSection(getOrCreateSection("main")) {}

ConfigurationImpl::Loader::Loader(ConfigurationImpl* configuration, const Loader& parent)
    : m_Configuration(configuration),
      m_EmptyForUnresolved(parent.m_EmptyForUnresolved),
      m_ExpandEnvironment(parent.m_ExpandEnvironment),
      m_CurrentSection(getOrCreateSection("main")),
      m_Parent(&parent),
      m_Depth(parent.m_Depth + 1) {}

bool ConfigurationImpl::Loader::loadFile(const std::string& path, bool binary) {
    std::ifstream file(path, std::ios::in | std::ios::binary | std::ios::ate);
    if (!file.is_open()) {
        detail::configurationLog().error("Can't open configuration file '%s'", path.c_str());
        return false;
    }
    m_FileName = path;
    const std::streamoff size = file.tellg();
    if (size >= 0 && size < static_cast<std::streamoff>(BUFFERED_LIMIT)) {
        try {
            if (loadBuffered(file, static_cast<unsigned>(size), binary))
                return true;
        } catch (const std::exception&) {
            detail::configurationLog().warn("Buffered read of configuration file '%s' failed",
                                            path.c_str());
            return false;
        }
    }
    try {
        file.clear();
        file.seekg(0, std::ios::beg);
        boost::iostreams::filtering_istream in;
        if (binary)
            in.push(BinaryDecryptionFilter());
        else
            in.push(AutoDecryptionFilter());
        in.push(file);
        load(in);
    } catch (const std::exception&) {
        detail::configurationLog().error("Can't read configuration file '%s'", path.c_str());
        return false;
    }
    return true;
}

bool ConfigurationImpl::Loader::loadBuffered(std::ifstream& file, unsigned size, bool binary) {
    if (size < 7)
        return false;
    log::KPIMonitor monitor(&kpiLog(), "load_buffered", 1000, nullptr);
    monitor.start(m_FileName.c_str());
    std::vector<char> buffer(size, 0);
    try {
        file.clear();
        file.seekg(0, std::ios::beg);
        if (!file.read(buffer.data(), size))
            return false;
        char* text = buffer.data();
        size_t length = size;
        if (crypt::hasSignature(text, length)) {
            text += crypt::SIGNATURE_SIZE;
            length -= crypt::SIGNATURE_SIZE;
            decryptBuffer(text, length);
        } else if (binary) {
            return false;
        }
        OneShotReadBuf streamBuffer(text, length);
        std::istream in(&streamBuffer);
        load(in);
    } catch (const std::exception&) {
        return false;
    }
    monitor.end(m_FileName.c_str());
    return true;
}

void ConfigurationImpl::Loader::load(std::istream& in) {
    log::KPIMonitor monitor(&kpiLog(), "ProcessFile", 1000, nullptr);
    monitor.start(m_FileName.c_str());
    std::string line;
    m_LineNumber = 0;
    while (std::getline(in, line)) {
        ++m_LineNumber;
        if (m_LineNumber == 1 && StringUtil::startsWith(line, StringUtil::utf8Bom()))
            line.erase(0, StringUtil::utf8Bom().size());
        if (line.empty())
            continue;
        const char first = line[0];
        if (first == '#' || first == '\0' || first == '\r' || first == '\n')
            continue;
        processLine(line);
    }
    monitor.end(m_FileName.c_str());
}

bool ConfigurationImpl::Loader::loadString(const std::string& text) {
    std::istringstream in(text);
    load(in);
    return true;
}

bool ConfigurationImpl::Loader::load(std::istream& in, bool emptyForUnresolved,
                                     bool expandEnvironment) {
    m_EmptyForUnresolved = emptyForUnresolved;
    m_ExpandEnvironment = expandEnvironment;
    // A caller's stream may have exceptions enabled (getline sets failbit at its end).
    try {
        load(in);
    } catch (const std::exception& e) {
        detail::configurationLog().error("Can't read configuration stream: %s", e.what());
        return false;
    }
    return true;
}

bool ConfigurationImpl::Loader::parseCommandLine(int argc, char** argv, bool emptyForUnresolved,
                                                 bool expandEnvironment) {
    m_EmptyForUnresolved = emptyForUnresolved;
    m_ExpandEnvironment = expandEnvironment;
    m_FileName.clear();
    for (int i = 1; i < argc && argv != nullptr; ++i) {
        m_LineNumber = i;
        if (argv[i] != nullptr)
            processOption(argv[i]);
    }
    return true;
}

void ConfigurationImpl::Loader::processLine(const std::string& text) {
    std::string line = text.substr(0, text.find('#'));
    StringUtil::trim(line, " \t\r\n");
    if (line.empty())
        return;
    if (line[0] == '[') {
        StringUtil::trim(line, "[]");
        m_CurrentSection = getOrCreateSection(line);
        return;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
        if (m_FileName.empty())
            detail::configurationLog().error("missing '=' sign in \"%s\"", line.c_str());
        else
            detail::configurationLog().error("missing '=' sign line %d file \"%s\"", m_LineNumber,
                                             m_FileName.c_str());
        return;
    }
    if (eq > 0 && line[eq - 1] == '?')
        setValue(line.substr(0, eq - 1), line.substr(eq + 1), false, true);
    else if (eq + 1 < line.size() && line[eq + 1] == '?')
        setValue(line.substr(0, eq), line.substr(eq + 2), true, false);
    else
        setValue(line.substr(0, eq), line.substr(eq + 1), true, true);
}

void ConfigurationImpl::Loader::processOption(const std::string& argument) {
    if (argument.empty())
        return;
    if (!StringUtil::startsWith(argument, "--")) {
        detail::configurationLog().warn("skipping invalid command line option: '%s'",
                                        argument.c_str());
        return;
    }
    const size_t eq = argument.find('=');
    if (eq == std::string::npos) {
        m_CurrentSection->set(argument, "true", true);
        return;
    }
    setValue(argument.substr(2, eq - 2), argument.substr(eq + 1), true, true);
}

void ConfigurationImpl::Loader::setValue(std::string key, std::string value, bool overwrite,
                                         bool storeAlways) {
    bool append = false;
    if (!key.empty() && key.back() == '+') {
        StringUtil::trimRight(key, "+");
        append = true;
    }
    StringUtil::trimRight(key, BLANKS);
    ISection* section = m_CurrentSection;
    const size_t dot = key.rfind('.');
    if (dot != std::string::npos) {
        std::string sectionName = key.substr(0, dot);
        StringUtil::trim(sectionName, BLANKS);
        section = getOrCreateSection(sectionName);
        key.erase(0, dot + 1);
    }
    StringUtil::trimLeft(value, BLANKS);

    SubstResult result = NOTHING;
    if (m_ExpandEnvironment)
        StringUtil::substitute(value, "%", "%", [&](const std::string& name) {
            return substituteEnvironment(name, result);
        });
    StringUtil::substitute(value, "${", "}", [&](const std::string& name) {
        return substituteReference(name, result);
    });

    if (storeAlways || (!value.empty() && result != UNRESOLVED)) {
        if (append)
            section->add(key, value);
        else
            section->set(key, value, overwrite);
    }
    if (section->getName() == "main" && isIncludeKey(key))
        include(key, value);
}

void ConfigurationImpl::Loader::include(const std::string& key, const std::string& value) {
    std::string path = value;
    if (!path.empty() && path[0] != '/' && !m_FileName.empty()) {
        std::string dir, base, ext;
        os::Path::split(m_FileName, dir, base, ext);
        // Always with a separator: "./x.cfg" and "../x.cfg" are relative to the directory too.
        if (!dir.empty()) {
            os::Path::append(dir, path);
            path = dir;
        }
    }
    if (m_Depth + 1 > MAX_INCLUDE_DEPTH) {
        detail::configurationLog().error(
            "Can't include configuration file '%s': more than %d nested includes, line %d file "
            "\"%s\"",
            path.c_str(), MAX_INCLUDE_DEPTH, m_LineNumber, m_FileName.c_str());
        return;
    }
    if (isBeingLoaded(path)) {
        detail::configurationLog().error(
            "Can't include configuration file '%s': it is already being loaded, line %d file "
            "\"%s\"",
            path.c_str(), m_LineNumber, m_FileName.c_str());
        return;
    }
    Loader(m_Configuration, *this).loadFile(path, key == "bincfg");
}

bool ConfigurationImpl::Loader::isBeingLoaded(const std::string& path) const {
    const std::string identity = fileIdentity(path);
    for (const Loader* loader = this; loader != nullptr; loader = loader->m_Parent)
        if (!loader->m_FileName.empty() && fileIdentity(loader->m_FileName) == identity)
            return true;
    return false;
}

ISection* ConfigurationImpl::Loader::getOrCreateSection(const std::string& name) {
    auto it = m_Configuration->m_Sections.find(name);
    if (it == m_Configuration->m_Sections.end())
        it = m_Configuration->m_Sections.emplace(name, boost::make_shared<SectionImpl>(name)).first;
    return it->second.get();
}

std::string ConfigurationImpl::Loader::substituteEnvironment(const std::string& name,
                                                             SubstResult& result) {
    std::string variable = name;
    StringUtil::trim(variable, BLANKS);
    const char* env = getenv(variable.c_str());
    if (env == nullptr) {
        raise(result, UNRESOLVED);
        return "";
    }
    raise(result, RESOLVED);
    return env;
}

std::string ConfigurationImpl::Loader::substituteReference(const std::string& name,
                                                           SubstResult& result) {
    const ISection* section = m_CurrentSection;
    std::string key = name;
    const size_t dot = name.find('.');
    if (dot != std::string::npos) {
        const std::string sectionName = name.substr(0, dot);
        key = name.substr(dot + 1);
        section = m_Configuration->hasSection(sectionName)
                      ? m_Configuration->getSection(sectionName).get()
                      : nullptr;
    }
    const boost::shared_ptr<IValue> value =
        section != nullptr ? section->getValue(key) : ValueImpl::empty();
    if (value->count() == 0) {
        raise(result, UNRESOLVED);
        return m_EmptyForUnresolved ? "" : name;
    }
    raise(result, RESOLVED);
    return value->getString();
}

}  // namespace qel::base::config
