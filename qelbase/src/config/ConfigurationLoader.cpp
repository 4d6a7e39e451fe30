/*
 * Turns configuration text from files, strings, streams and command lines into section entries.
 * Lines of text go through load to processLine and arguments to processOption; assignments from
 * both reach setValue, which substitutes the value, stores it and, for the include keys of section
 * main, runs a child loader on the named file. Parent and child share one budget for substituted
 * bytes and opened files. Substitution happens as each line is read, so a reference sees only what
 * was stored before it. Malformed or oversized lines are logged and skipped.
 */
#include "config/ConfigurationLoader.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <sstream>
#include <streambuf>
#include <vector>

#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/make_shared.hpp>

#include <qel/base/config/Configuration.h>
#include <qel/base/log/IContext.h>
#include <qel/base/log/KPIMonitor.h>

#include "config/ConfigurationSections.h"
#include "config/DecryptionFilters.h"
#include "config/Encryption.h"
#include "config/SectionImpl.h"
#include "config/TextForm.h"
#include "log/ClassContext.h"
#include "strings/StringUtil.h"

namespace qel::base::config {

using strings::StringUtil;

namespace {

constexpr const char* kBlanks = " \t";

// The KPI monitors of the loader log through a context of their own, "...Loader::KPI".
struct KpiRole {
    static constexpr const char* kSuffix = "KPI";
    static constexpr unsigned int kMask = log::IContext::DEFAULT_MASK;
};

// Exposes a memory block to an istream once, without copying it.
class OneShotReadBuf : public std::streambuf {
public:
    OneShotReadBuf(char* data, size_t size) { setg(data, data, data + size); }
};

// Owns a descriptor for a scope. A negative one, from a failed open, is accepted and not closed.
// Copying is forbidden because a second owner would close the same number again.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_Fd(fd) {}
    ~FileDescriptor() {
        if (m_Fd >= 0)
            close(m_Fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return m_Fd; }

private:
    int m_Fd;
};

// An outcome only moves up in enum order, so a value with several references ends with the highest
// outcome among them. The order of the enumerators therefore matters.
void raise(ConfigurationImpl::Loader::SubstResult& result,
           ConfigurationImpl::Loader::SubstResult outcome) {
    if (outcome > result)
        result = outcome;
}

bool isIncludeKey(const std::string& key) {
    return key == "include" || key == "config" || key == "bincfg";
}

// std::getline with a bound: at most maxSize bytes of a line are kept and the rest of a longer
// one is skipped (tooLong). False at the end of the input, with the stream state getline would
// leave, so that a stream that throws on failbit throws here too.
bool readLine(std::istream& in, std::string& line, size_t maxSize, bool& tooLong) {
    line.clear();
    tooLong = false;
    std::streambuf* buffer = in.rdbuf();
    if (buffer == nullptr || !in.good()) {
        in.setstate(std::ios::failbit);
        return false;
    }
    int c = buffer->sbumpc();
    // An end met before any byte means there is no further line: "a\n" gives one line and not a
    // second, empty one.
    if (c == std::char_traits<char>::eof()) {
        in.setstate(std::ios::eofbit | std::ios::failbit);
        return false;
    }
    while (c != std::char_traits<char>::eof() && c != '\n') {
        // The rest of a long line is still consumed up to its newline, so the next call starts on
        // a fresh line. A line of exactly maxSize bytes is not too long.
        if (line.size() < maxSize)
            line.push_back(static_cast<char>(c));
        else
            tooLong = true;
        c = buffer->sbumpc();
    }
    if (c == std::char_traits<char>::eof())
        in.setstate(std::ios::eofbit);
    return true;
}

// Reads size bytes from the start of fd; false when fewer could be read.
bool readWhole(int fd, char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        // pread may return fewer bytes than asked for, so the loop goes on at done. Zero means the
        // file ended early, for example because it was shortened after its size was taken.
        const ssize_t n = pread(fd, data + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A value under substitution, with a mark per byte (non-zero: the byte stands for itself).
// Bytes that an escape produced never count as delimiters of the later pass, so that "%=7B%"
// after a "$" gives the text "${" and not a reference.
struct MarkedText {
    // marks[i] belongs to text[i], so a text that is still to be searched needs marks of the same
    // length.
    std::string text;
    std::string marks;

    void append(const MarkedText& from, size_t position, size_t count) {
        text.append(from.text, position, count);
        marks.append(from.marks, position, count);
    }
};

enum class Growth { kWithinBounds, kValueTooLong, kBudgetSpent };

// Where delimiter occurs in text from position on with none of its bytes marked.
size_t findDelimiter(const MarkedText& text, const std::string& delimiter, size_t position) {
    for (size_t found = text.text.find(delimiter, position); found != std::string::npos;
         found = text.text.find(delimiter, found + 1)) {
        bool free = true;
        for (size_t k = 0; k < delimiter.size() && free; ++k)
            free = text.marks[found + k] == '\0';
        if (free)
            return found;
    }
    return std::string::npos;
}

// One substitution pass with the rules of StringUtil::substitute, into a new text, so that
// the work stays linear in the size of the result. replace(name, marked) gives a reference's
// replacement and whether its bytes stand for themselves. Stops as soon as the result would
// be longer than a value may be, or the replacements need more than budget bytes.
template <typename Replace>
Growth substitutePass(const MarkedText& in, const std::string& open, const std::string& close,
                      size_t& budget, Replace replace, MarkedText& out) {
    // Only a single character that both opens and closes can be doubled to stand for itself:
    // "100%%" becomes "100%", while "${}" is a reference with an empty name.
    const bool doubledIsLiteral = open.size() == 1 && open == close;
    out.text.clear();
    out.marks.clear();
    size_t position = 0;
    while (true) {
        const size_t opening = findDelimiter(in, open, position);
        if (opening == std::string::npos)
            break;
        const size_t nameStart = opening + open.size();
        const size_t closing = findDelimiter(in, close, nameStart);
        // Without a closing delimiter the text from position on is copied unchanged after the
        // loop, so "a${b" keeps its characters.
        if (closing == std::string::npos)
            break;
        out.append(in, position, opening - position);
        if (closing == nameStart && doubledIsLiteral) {
            out.append(in, opening, 1);
            position = closing + 1;
        } else {
            bool marked = false;
            const std::string replacement =
                replace(in.text.substr(nameStart, closing - nameStart), marked);
            // Checked before subtracting, because budget is unsigned and would wrap around. The
            // refused replacement is not deducted, so budget still tells the caller what was used.
            if (replacement.size() > budget)
                return Growth::kBudgetSpent;
            budget -= replacement.size();
            // The search goes on behind the closing delimiter in the input, so this pass never
            // looks into a replacement and a value that mentions itself can't loop.
            out.text += replacement;
            out.marks.append(replacement.size(), marked ? '\1' : '\0');
            position = closing + close.size();
        }
        if (out.text.size() > ConfigurationImpl::Loader::kMaxValueSize)
            return Growth::kValueTooLong;
    }
    out.append(in, position, std::string::npos);
    return out.text.size() > ConfigurationImpl::Loader::kMaxValueSize ? Growth::kValueTooLong
                                                                      : Growth::kWithinBounds;
}

}  // namespace

// Creates section main if the configuration lacks it, so even a failed load leaves that section
// behind. The initialiser of m_CurrentSection reads m_Configuration, which must therefore be
// initialised first.
ConfigurationImpl::Loader::Loader(ConfigurationImpl* configuration)
    : m_Configuration(configuration),
      m_CurrentSection(getOrCreateSection("main")),
      m_Budget(&m_OwnBudget) {}

// A child starts in main and leaves the parent's current section alone, so lines after an include
// continue where they were. It keeps plain pointers to the parent and its budget, so the parent
// must outlive it.
ConfigurationImpl::Loader::Loader(ConfigurationImpl* configuration, Loader& parent)
    : m_Configuration(configuration),
      m_EmptyForUnresolved(parent.m_EmptyForUnresolved),
      m_ExpandEnvironment(parent.m_ExpandEnvironment),
      m_CurrentSection(getOrCreateSection("main")),
      m_Parent(&parent),
      m_Depth(parent.m_Depth + 1),
      m_Budget(parent.m_Budget) {}

// True means that the file was read to its end, not that each line was accepted. Small files go
// through loadBuffered; larger ones and those it declines are read as a stream.
bool ConfigurationImpl::Loader::loadFile(const std::string& path, bool binary) {
    log::Context& log = log::classContext<Configuration>();
    // Only regular files: a FIFO would block (also its open, hence O_NONBLOCK), a device such
    // as /dev/zero would never end, a directory has no text.
    const FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    // fstat looks at the descriptor already opened, so type, size and identity belong to the very
    // file that is read, even if the path is replaced meanwhile.
    struct stat status;
    if (fd.get() < 0 || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        log.error("Can't open configuration file '%s'", path.c_str());
        return false;
    }
    // The same file under another name (a hard link, a symbolic link) is the same file.
    if (m_Parent != nullptr && m_Parent->findReader(status.st_dev, status.st_ino) != nullptr) {
        log.error("Can't include configuration file '%s': it is already being loaded%s",
                  path.c_str(), m_Parent->where().c_str());
        return false;
    }
    ++m_Budget->filesOpened;
    m_FileName = path;
    m_HasFile = true;
    m_Device = status.st_dev;
    m_Inode = status.st_ino;

    bool buffered = status.st_size < static_cast<off_t>(kBufferedLimit);
    try {
        if (buffered && loadBuffered(fd.get(), static_cast<unsigned>(status.st_size), binary))
            return true;
        // loadBuffered returns false only before it has parsed anything, so reading again from the
        // start stores no entry twice. Clearing the flag also selects the right message in the
        // catch block.
        buffered = false;
        if (lseek(fd.get(), 0, SEEK_SET) != 0) {
            log.error("Can't read configuration file '%s'", path.c_str());
            return false;
        }
        boost::iostreams::filtering_istream in;
        if (binary)
            in.push(BinaryDecryptionFilter());
        else
            in.push(AutoDecryptionFilter());
        // never_close_handle leaves the closing to fd, which would otherwise close the number a
        // second time.
        in.push(boost::iostreams::file_descriptor_source(fd.get(),
                                                         boost::iostreams::never_close_handle));
        load(in);
    } catch (...) {
        // Whatever was stored before stays; the file is not parsed a second time.
        if (buffered)
            log.warn("Buffered read of configuration file '%s' failed", path.c_str());
        else
            log.error("Can't read configuration file '%s'", path.c_str());
        return false;
    }
    return true;
}

bool ConfigurationImpl::Loader::loadBuffered(int fd, unsigned size, bool binary) {
    if (size < 7)
        return false;
    log::KPIMonitor monitor(&log::classContext<Loader, KpiRole>(), "load_buffered", 1000, nullptr);
    monitor.start(m_FileName.c_str());
    std::vector<char> buffer(size, 0);
    if (!readWhole(fd, buffer.data(), size))
        return false;
    char* text = buffer.data();
    size_t length = size;
    // The signature decides before the flag does: a file that has it is decrypted in place even
    // when loaded as text, and one without it is plain text unless binary was asked for.
    if (crypt::hasSignature(text, length)) {
        text += crypt::kSignatureSize;
        length -= crypt::kSignatureSize;
        decryptBuffer(text, length);
    } else if (binary) {
        return false;
    }
    OneShotReadBuf streamBuffer(text, length);
    std::istream in(&streamBuffer);
    load(in);
    monitor.end(m_FileName.c_str());
    return true;
}

void ConfigurationImpl::Loader::load(std::istream& in) {
    log::KPIMonitor monitor(&log::classContext<Loader, KpiRole>(), "ProcessFile", 1000, nullptr);
    monitor.start(m_FileName.c_str());
    std::string line;
    bool tooLong = false;
    m_LineNumber = 0;
    while (readLine(in, line, kMaxLineSize, tooLong)) {
        ++m_LineNumber;
        if (tooLong) {
            log::classContext<Configuration>().error("line longer than %zu bytes skipped%s",
                                                     kMaxLineSize, where().c_str());
            continue;
        }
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
    try {
        std::istringstream in(text);
        load(in);
    } catch (const std::exception& e) {
        log::classContext<Configuration>().error("Can't read configuration string: %s", e.what());
        return false;
    }
    return true;
}

bool ConfigurationImpl::Loader::load(std::istream& in, bool emptyForUnresolved,
                                     bool expandEnvironment) {
    m_EmptyForUnresolved = emptyForUnresolved;
    m_ExpandEnvironment = expandEnvironment;
    // A caller's stream may have exceptions enabled (reading sets failbit at its end).
    try {
        load(in);
    } catch (const std::exception& e) {
        log::classContext<Configuration>().error("Can't read configuration stream: %s", e.what());
        return false;
    }
    return true;
}

bool ConfigurationImpl::Loader::parseCommandLine(int argc, char** argv, bool emptyForUnresolved,
                                                 bool expandEnvironment) {
    m_EmptyForUnresolved = emptyForUnresolved;
    m_ExpandEnvironment = expandEnvironment;
    // With no file name, a relative include path from an option stays relative to the working
    // directory.
    m_FileName.clear();
    try {
        for (int i = 1; i < argc && argv != nullptr; ++i) {
            m_LineNumber = i;
            if (argv[i] != nullptr)
                processOption(argv[i]);
        }
    } catch (const std::exception& e) {
        log::classContext<Configuration>().error("Can't read command line: %s", e.what());
        return false;
    }
    return true;
}

void ConfigurationImpl::Loader::processLine(const std::string& text) {
    // The cut is made at the first '#' anywhere, before the line is split, so "a=b#c" stores "b"
    // under "a".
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
        log::Context& log = log::classContext<Configuration>();
        if (m_FileName.empty())
            log.error("missing '=' sign in \"%s\"", line.c_str());
        else
            log.error("missing '=' sign line %d file \"%s\"", m_LineNumber, m_FileName.c_str());
        return;
    }
    // The side of the '?' picks the condition: "a?=1" passes overwrite as false, while "a=?1"
    // passes storeAlways as false, which drops an empty or unresolved value. The left side is
    // tested first, so "a?=?1" carries the value "?1".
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
    log::Context& log = log::classContext<Configuration>();
    if (argument.size() > kMaxLineSize) {
        log.error("command line option %d longer than %zu bytes skipped", m_LineNumber,
                  kMaxLineSize);
        return;
    }
    if (!StringUtil::startsWith(argument, "--")) {
        log.warn("skipping invalid command line option: '%s'", argument.c_str());
        return;
    }
    const size_t eq = argument.find('=');
    if (eq == std::string::npos) {
        m_CurrentSection->set(argument, "true", true);
        return;
    }
    // The prefix holds no '=', so eq is at least 2 and the length can't wrap: "--net.port=80" has
    // eq 10 and gives the 8 characters "net.port", which setValue splits into section and key.
    setValue(argument.substr(2, eq - 2), argument.substr(eq + 1), true, true);
}

// The '+' comes off first, then the section part, and only a value that survives substitution is
// stored or included. With '+' the overwrite flag plays no part, because add is called instead of
// set.
void ConfigurationImpl::Loader::setValue(std::string key, std::string value, bool overwrite,
                                         bool storeAlways) {
    bool append = false;
    if (!key.empty() && key.back() == '+') {
        StringUtil::trimRight(key, "+");
        append = true;
    }
    StringUtil::trimRight(key, kBlanks);
    ISection* section = m_CurrentSection;
    // The last dot splits the key: "a.b.c" sets "c" in section "a.b". That section is created here
    // and stays even if the value is refused. m_CurrentSection is left alone, so the next line is
    // unaffected.
    const size_t dot = key.rfind('.');
    if (dot != std::string::npos) {
        std::string sectionName = key.substr(0, dot);
        StringUtil::trim(sectionName, kBlanks);
        section = getOrCreateSection(sectionName);
        key.erase(0, dot + 1);
    }
    StringUtil::trimLeft(value, kBlanks);

    SubstResult result = NOTHING;
    if (!substitute(key, value, result))
        return;
    if (storeAlways || (!value.empty() && result != UNRESOLVED)) {
        if (append)
            section->add(key, value);
        else
            section->set(key, value, overwrite);
    }
    // Acts on this line's own value and not on what the section holds, so two include lines load
    // both files although they share a key. The file is loaded at once, so later lines can
    // override its entries.
    if (section->getName() == "main" && isIncludeKey(key))
        include(key, value);
}

// Works on a copy and swaps the result into value only on success; false means the value must not
// be stored. The environment pass comes first and can build references: with HOST=web,
// "${%HOST%.port}" becomes "${web.port}" and then the port of section web.
bool ConfigurationImpl::Loader::substitute(const std::string& key, std::string& value,
                                           SubstResult& result) {
    Growth growth = Growth::kWithinBounds;
    const bool environment = m_ExpandEnvironment && value.find('%') != std::string::npos;
    if (!environment && value.find("${") == std::string::npos) {
        if (value.size() > kMaxValueSize)
            growth = Growth::kValueTooLong;
    } else {
        // Can't wrap, because a pass never uses more than the budget it is given and
        // substitutedBytes grows by just that use.
        size_t budget = kMaxSubstitutedBytes - m_Budget->substitutedBytes;
        const size_t available = budget;
        MarkedText text{value, std::string(value.size(), '\0')};
        MarkedText next;
        if (environment) {
            growth = substitutePass(
                text, "%", "%", budget,
                [&](const std::string& name, bool& marked) {
                    char byte;
                    if (detail::unescapeByte(name, byte)) {
                        marked = true;
                        return std::string(1, byte);
                    }
                    // An environment value may hold a reference that the next pass resolves.
                    return substituteEnvironment(name, result);
                },
                next);
            text.text.swap(next.text);
            text.marks.swap(next.marks);
        }
        // A "${" with an escaped byte passes this test too, but the pass finds no unmarked
        // delimiter there and keeps it as text.
        if (growth == Growth::kWithinBounds && text.text.find("${") != std::string::npos) {
            growth = substitutePass(
                text, "${", "}", budget,
                [&](const std::string& name, bool& marked) {
                    marked = true;
                    return substituteReference(name, result);
                },
                next);
            text.text.swap(next.text);
        }
        // Bytes spent on a refused value count as well, so repeated oversized values still use up
        // the budget of the load.
        m_Budget->substitutedBytes += available - budget;
        if (growth == Growth::kWithinBounds)
            value.swap(text.text);
    }
    log::Context& log = log::classContext<Configuration>();
    switch (growth) {
        case Growth::kWithinBounds:
            return true;
        case Growth::kValueTooLong:
            log.error("value of key '%s' longer than %zu bytes not set%s", key.c_str(),
                      kMaxValueSize, where().c_str());
            return false;
        case Growth::kBudgetSpent:
            // Once per load: every later value with references meets the same end.
            if (!m_Budget->exhaustionReported)
                log.error(
                    "substitutions of one load exceed %zu bytes: key '%s' and later values with "
                    "references not set%s",
                    kMaxSubstitutedBytes, key.c_str(), where().c_str());
            m_Budget->exhaustionReported = true;
            return false;
    }
    return false;
}

void ConfigurationImpl::Loader::include(const std::string& key, const std::string& value) {
    std::string path = value;
    // A relative path is taken from the including file's directory: "net.cfg" in
    // "/etc/app/main.cfg" gives "/etc/app/net.cfg". An empty value stays empty and does not turn
    // into the directory.
    if (!path.empty() && path[0] != '/' && !m_FileName.empty()) {
        // The directory ends at the including file's last separator: in "app-1.2/conf/main"
        // the dot belongs to a directory name and is no extension.
        const size_t slash = m_FileName.rfind('/');
        if (slash != std::string::npos)
            path = m_FileName.substr(0, slash + 1) + path;
    }
    log::Context& log = log::classContext<Configuration>();
    if (m_Depth + 1 > kMaxIncludeDepth) {
        log.error("Can't include configuration file '%s': more than %d nested includes%s",
                  path.c_str(), kMaxIncludeDepth, where().c_str());
        return;
    }
    // The check for a file already being loaded covers only the chain of open includes, so a
    // finished file may be included again. This limit bounds such repetition over the whole load.
    if (m_Budget->filesOpened >= kMaxFilesPerLoad) {
        log.error("Can't include configuration file '%s': more than %d files in one load%s",
                  path.c_str(), kMaxFilesPerLoad, where().c_str());
        return;
    }
    Loader(m_Configuration, *this).loadFile(path, key == "bincfg");
}

// Walks from this loader up through the including ones. Loaders of strings, streams and arguments
// have no file and are passed over.
const ConfigurationImpl::Loader* ConfigurationImpl::Loader::findReader(dev_t device,
                                                                       ino_t inode) const {
    for (const Loader* loader = this; loader != nullptr; loader = loader->m_Parent)
        if (loader->m_HasFile && loader->m_Device == device && loader->m_Inode == inode)
            return loader;
    return nullptr;
}

std::string ConfigurationImpl::Loader::where() const {
    std::string text = ", line " + std::to_string(m_LineNumber);
    if (!m_FileName.empty())
        text += " file \"" + m_FileName + "\"";
    return text;
}

// lower_bound gives the existing section or the place for the new one, so the hint saves a second
// search. The raw pointer is good only while the container holds the section, so nothing may
// remove sections during a load.
ISection* ConfigurationImpl::Loader::getOrCreateSection(const std::string& name) {
    Sections& sections = *m_Configuration->m_Sections;
    auto it = sections.lower_bound(name);
    if (it == sections.end() || sections.key_comp()(name, it->name))
        it = sections.emplace_hint(it, name, boost::make_shared<SectionImpl>(name));
    return it->item.get();
}

std::string ConfigurationImpl::Loader::substituteEnvironment(const std::string& name,
                                                             SubstResult& result) {
    std::string variable = name;
    StringUtil::trim(variable, kBlanks);
    const char* env = getenv(variable.c_str());
    // An unset variable gives "" whatever m_EmptyForUnresolved says, while one set to an empty
    // text counts as resolved.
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
    // The first dot splits here: "${net.port}" reads "port" of section net. Without a dot the
    // section of the current header is searched, even when the assignment itself names another
    // section.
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
    // A value with a count of zero is unresolved: "${host}" then becomes empty or, with
    // m_EmptyForUnresolved off, the bare text "host".
    if (value->count() == 0) {
        raise(result, UNRESOLVED);
        return m_EmptyForUnresolved ? "" : name;
    }
    raise(result, RESOLVED);
    return value->getString();
}

}  // namespace qel::base::config
