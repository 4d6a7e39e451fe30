#include "Options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qel::tools {

namespace {

constexpr unsigned long kMaxCount = 100000000;

bool parseOutput(const std::string& value, Options& o, std::string& error) {
    if (value == "callback") {
        o.output = Options::Output::CALLBACK;
    } else if (value == "daemon" || value.rfind("daemon:", 0) == 0) {
        o.output = Options::Output::DAEMON;
        o.target = value.size() > 7 ? value.substr(7) : std::string();
    } else if (value.rfind("file:", 0) == 0 && value.size() > 5) {
        o.output = Options::Output::FILE;
        o.target = value.substr(5);
    } else {
        error = "bad output '" + value + "' (use file:PATH, daemon[:PIPE] or callback)";
        return false;
    }
    return true;
}

bool parseLevel(const std::string& value, Options& o, std::string& error) {
    static const struct {
        const char* name;
        Options::Level level;
    } levels[] = {{"fatal", Options::Level::FATAL},
                  {"error", Options::Level::ERROR},
                  {"warn", Options::Level::WARN},
                  {"debug", Options::Level::DEBUG},
                  {"verbose", Options::Level::VERBOSE}};
    for (const auto& l : levels) {
        if (value == l.name) {
            o.level = l.level;
            return true;
        }
    }
    error = "bad level '" + value + "' (use fatal, error, warn, debug or verbose)";
    return false;
}

bool parseCount(const std::string& value, Options& o, std::string& error) {
    char* end = nullptr;
    errno = 0;
    unsigned long n = value.empty() || value[0] == '-' ? 0 : std::strtoul(value.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0' || n == 0 || n > kMaxCount) {
        error = "bad count '" + value + "' (use a number from 1 to 100000000)";
        return false;
    }
    o.count = n;
    return true;
}

bool parseId(const char* option, const std::string& value, std::string& field, std::string& error) {
    if (value.empty()) {
        error = std::string(option) + " needs a non-empty value";
        return false;
    }
    field = value;
    return true;
}

}  // namespace

const char* usage() {
    return "usage: qel-log [options] [TEXT...]\n"
           "Logs each TEXT, or else each line of standard input, as one DLT text record\n"
           "(empty texts are never logged; texts beyond 1023 bytes are cut).\n"
           "  --output file:PATH     DLT file with storage headers\n"
           "  --output daemon[:PIPE] DLT daemon FIFO (default; DLT_PIPE_DIR wins over PIPE)\n"
           "  --output callback      each framed message as hex on standard output\n"
           "  --ecu ID               ECU id (default ECU1)\n"
           "  --app ID               application id (default QLOG)\n"
           "  --description TEXT     application description\n"
           "  --context NAME         context name (default qel-log)\n"
           "  --level LEVEL          fatal, error, warn, debug (default) or verbose\n"
           "  --count N              log each text N times (default 1)\n"
           "  --help                 this text\n";
}

bool parseOptions(int argc, const char* const* argv, Options& options, std::string& error) {
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg.size() < 2 || arg[0] != '-')
            break;
        if (arg == "-h" || arg == "--help") {
            options.help = true;
            continue;
        }
        std::string name = arg, value;
        bool inlineValue = false;
        size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inlineValue = true;
        }
        static const char* const valued[] = {"--output",  "--ecu",   "--app",  "--description",
                                             "--context", "--level", "--count"};
        bool known = false;
        for (const char* v : valued)
            known = known || name == v;
        if (!known) {
            error = "unknown option '" + arg + "' (see --help)";
            return false;
        }
        if (!inlineValue) {
            if (i + 1 >= argc) {
                error = "option " + name + " needs a value";
                return false;
            }
            value = argv[++i];
        }
        bool ok = true;
        if (name == "--output")
            ok = parseOutput(value, options, error);
        if (name == "--ecu")
            ok = parseId("--ecu", value, options.ecu, error);
        if (name == "--app")
            ok = parseId("--app", value, options.application, error);
        if (name == "--description")
            options.description = value;
        if (name == "--context")
            ok = parseId("--context", value, options.context, error);
        if (name == "--level")
            ok = parseLevel(value, options, error);
        if (name == "--count")
            ok = parseCount(value, options, error);
        if (!ok)
            return false;
    }
    for (; i < argc; ++i)
        options.texts.push_back(argv[i]);
    return true;
}

}  // namespace qel::tools
