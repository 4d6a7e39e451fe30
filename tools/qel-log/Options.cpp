/*
 * Turns the command line into an Options struct and reports the first mistake as one sentence in
 * an error string. parseOptions walks the arguments once from left to right and hands each
 * option's value to a small parser, which checks the text, writes the result into the struct and
 * returns false with the error set when the text is no good. Whatever earlier arguments wrote
 * stays in the struct after a failure, so its content counts only when parseOptions returned true.
 * Checks that compare two options run after the walk, because the options may come in any order.
 * With a configuration they are left out there, and they stand outside the anonymous namespace so
 * that they can be called on their own.
 */
#include "Options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qel::tools {

namespace {

// parseCount's error text spells this limit out as digits, so the two have to change together. It
// fits an unsigned long of 32 bits as well.
constexpr unsigned long kMaxCount = 100000000;

// Zero doubles as the mark for unusable text, since it is no valid port: empty or negative input
// becomes 0 and fails the same test as a typed 0. The port is written only on success.
bool parsePort(const std::string& text, unsigned short& port) {
    char* end = nullptr;
    // strtoul sets errno on overflow but never resets it, so a value left over from an earlier
    // call would make a good number look bad.
    errno = 0;
    // A leading minus is turned away by hand because strtoul accepts it and wraps the value round
    // to a large unsigned one. For empty text strtoul is not called at all and end stays null.
    const unsigned long n =
        text.empty() || text[0] == '-' ? 0 : std::strtoul(text.c_str(), &end, 10);
    // The check on *end refuses trailing text: "3490x" stops at the x. The null test has to come
    // before it, as end is null for empty input.
    if (errno != 0 || end == nullptr || *end != '\0' || n == 0 || n > 65535)
        return false;
    port = static_cast<unsigned short>(n);
    return true;
}

// "PORT[:storage]" after "server:", "HOST:PORT[:storage]" after "client:"; a host may be an
// IPv6 address, bare or in brackets, since the port is taken from the right.
bool parseEndpoint(std::string rest, bool withHost, Options& o) {
    const std::string storage = ":storage";
    // The suffix has to be cut off before the port is looked for, otherwise the last colon would
    // be the one in ":storage". The size test also keeps the compare position from going below
    // zero for short text.
    if (rest.size() > storage.size() &&
        rest.compare(rest.size() - storage.size(), storage.size(), storage) == 0) {
        o.storageHeaders = true;
        rest.resize(rest.size() - storage.size());
    }
    if (!withHost)
        return parsePort(rest, o.port);
    // For "[::1]:3490" the last colon is at index 5, which gives port 3490 and host "[::1]",
    // stored as "::1" once the brackets are gone. The bare form "::1:3490" splits at index 3 into
    // the same host and port. A colon at index 0 means that the host is empty.
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0 || !parsePort(rest.substr(colon + 1), o.port))
        return false;
    o.target = rest.substr(0, colon);
    if (o.target.size() > 2 && o.target.front() == '[' && o.target.back() == ']')
        o.target = o.target.substr(1, o.target.size() - 2);
    return !o.target.empty();
}

// Each rfind(prefix, 0) == 0 is a starts-with test, as the search may only match at position 0.
// The output kind is stored before the endpoint is parsed, and the check near the end depends on
// that. A good server or client endpoint returns at once, while a bad one drops out of the chain
// to get its own error text.
bool parseOutput(const std::string& value, Options& o, std::string& error) {
    if (value.rfind("server:", 0) == 0) {
        o.output = Options::Output::SERVER;
        if (parseEndpoint(value.substr(7), false, o))
            return true;
    } else if (value.rfind("client:", 0) == 0) {
        o.output = Options::Output::CLIENT;
        if (parseEndpoint(value.substr(7), true, o))
            return true;
    } else if (value.rfind("ipc-client:", 0) == 0) {
        o.output = Options::Output::IPC_CLIENT;
        // No storage headers on the way to a collector: its own output frames the records.
        if (parseEndpoint(value.substr(11), true, o) && !o.storageHeaders)
            return true;
        error = "bad output '" + value + "' (use ipc-client:HOST:PORT, PORT from 1 to 65535)";
        return false;
    } else if (value == "callback") {
        o.output = Options::Output::CALLBACK;
    } else if (value == "genivi") {
        o.output = Options::Output::GENIVI;
    } else if (value == "daemon" || value.rfind("daemon:", 0) == 0) {
        o.output = Options::Output::DAEMON;
        // "daemon" and "daemon:" both leave the target empty; "daemon:/tmp/dlt" stores "/tmp/dlt".
        // Assigning in either case also clears a target left by an earlier --output.
        o.target = value.size() > 7 ? value.substr(7) : std::string();
    } else if (value.rfind("file:", 0) == 0 && value.size() > 5) {
        o.output = Options::Output::FILE;
        o.target = value.substr(5);
    } else {
        // Besides unknown words, "file:" without a path ends up here, because its branch asks for
        // more than the five characters of the prefix.
        error = "bad output '" + value + "' (use file:PATH, daemon[:PIPE], genivi, callback, " +
                "server:PORT[:storage], client:HOST:PORT[:storage] or ipc-client:HOST:PORT)";
        return false;
    }
    // Only a failed endpoint can get here with one of these two kinds: success has returned
    // already, and the other branches have stored a different kind or returned.
    if (o.output == Options::Output::SERVER || o.output == Options::Output::CLIENT) {
        error = "bad output '" + value + "' (use server:PORT[:storage] or " +
                "client:HOST:PORT[:storage], PORT from 1 to 65535)";
        return false;
    }
    return true;
}

bool parseLinger(const std::string& value, Options& o, std::string& error) {
    char* end = nullptr;
    errno = 0;
    const double seconds = value.empty() ? -1 : std::strtod(value.c_str(), &end);
    if (errno != 0 || end == nullptr || *end != '\0' || !(seconds >= 0) || seconds > 86400) {
        error = "bad linger '" + value + "' (use seconds from 0 to 86400)";
        return false;
    }
    o.linger = seconds;
    return true;
}

// parsePort never accepts 0, which leaves 0 free to mean "no collecting" in checkCollectOutput.
bool parseCollect(const std::string& value, Options& o, std::string& error) {
    if (parsePort(value, o.collectPort))
        return true;
    error = "bad collect port '" + value + "' (use a port from 1 to 65535)";
    return false;
}

// Names match exactly and in lower case. A new level needs a row in the table and a mention in the
// error text and in usage().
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
    // As in parsePort, 0 stands for unusable text and is refused together with a typed 0, so an
    // accepted count is at least 1.
    unsigned long n = value.empty() || value[0] == '-' ? 0 : std::strtoul(value.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0' || n == 0 || n > kMaxCount) {
        error = "bad count '" + value + "' (use a number from 1 to 100000000)";
        return false;
    }
    o.count = n;
    return true;
}

// The option name serves only the error message. The field keeps its former value when the new one
// is empty.
bool parseId(const char* option, const std::string& value, std::string& field, std::string& error) {
    if (value.empty()) {
        error = std::string(option) + " needs a non-empty value";
        return false;
    }
    field = value;
    return true;
}

// A DLT id has four bytes; a longer one would be cut without a word.
bool parseDltId(const char* option, const std::string& value, std::string& field,
                std::string& error) {
    // size() counts bytes, not letters, so an id of three two-byte UTF-8 letters has six bytes and
    // is refused. Empty ids are left to parseId.
    if (value.size() > 4) {
        error =
            std::string(option) + " '" + value + "' is longer than the 4 characters of a DLT id";
        return false;
    }
    return parseId(option, value, field, error);
}

}  // namespace

// The result is a string literal, so the caller must not free it. Adjacent pieces are joined by
// the compiler, and a piece without \n runs on into the next one. Option names, defaults and
// limits are repeated here by hand and have to follow changes in the parsers.
const char* usage() {
    return "Usage: qel-log [options] [TEXT...]\n"
           "Logs each TEXT, or else each line of standard input, as one DLT text record\n"
           "(empty texts are never logged; texts beyond 1023 bytes are cut).\n"
           "  --output file:PATH     DLT file with storage headers\n"
           "  --output daemon[:PIPE]\n"
           "                         DLT daemon FIFO (default; DLT_PIPE_DIR wins over PIPE)\n"
           "  --output genivi        the DLT user library (libdlt), which registers the\n"
           "                         application and its contexts with the dlt-daemon that\n"
           "                         DLT_PIPE_DIR names; the tool waits until libdlt has handed\n"
           "                         every record to the daemon (5 s, or --linger)\n"
           "  --output callback      each framed message as hex on standard output\n"
           "  --output server:PORT[:storage]\n"
           "                         serve the DLT stream on TCP port PORT, as a DLT daemon "
           "serves\n"
           "                         its viewers (with storage headers when :storage is given);\n"
           "                         records written before the first viewer connects go to it\n"
           "  --output client:HOST:PORT[:storage]\n"
           "                         send the DLT stream to the TCP server HOST:PORT, "
           "reconnecting\n"
           "                         after every loss; records are kept while it is unreachable\n"
           "  --output ipc-client:HOST:PORT\n"
           "                         send the records to the collector (--collect) on HOST:PORT,\n"
           "                         reconnecting after every loss; records are kept while it is\n"
           "                         unreachable\n"
           "                         (client: and ipc-client: wait while 4000 records are on\n"
           "                         their way to the socket, until it takes none for 2 seconds,\n"
           "                         and once for the connection, as long as --linger, when the\n"
           "                         queue of 1000 records is nearly full)\n"
           "  --collect PORT         also collect the records that other processes send with\n"
           "                         ipc-client: to TCP port PORT into the chosen output (not the\n"
           "                         daemon); logs a startup record and the TEXTs, then runs "
           "until\n"
           "                         SIGINT or SIGTERM (standard input is not read)\n"
           "  --bind ADDRESS         listen (--collect, server:) on this local IPv4 or IPv6 "
           "address\n"
           "                         only, e.g. 127.0.0.1 (the setting socket_bind_address)\n"
           "  --control              server: answer the DLT control requests of the viewers, so\n"
           "                         that dlt-control and dlt-viewer list the contexts and set\n"
           "                         their levels (the setting main.socket_control=on)\n"
           "  --linger SECONDS       after the last record keep serving (server) or keep trying\n"
           "                         to deliver (client, ipc-client, genivi) this long (default "
           "2 for\n"
           "                         the network outputs, 5 for genivi); with --collect, after "
           "the signal\n"
           "  --clock CLOCK          storage-header time of file records: monotonic (default:\n"
           "                         seconds since boot, which DLT readers show as 1970) or\n"
           "                         realtime (the wall clock; the setting main.storage_clock)\n"
           "  --ecu ID               ECU id, 1 to 4 characters (default ECU1)\n"
           "  --app ID               application id, 1 to 4 characters (default QLOG)\n"
           "  --description TEXT     application description\n"
           "  --context NAME         context name (default qel-log)\n"
           "  --level LEVEL          fatal, error, warn, debug (default) or verbose\n"
           "  --count N              log each text N times (default 1)\n"
           "  --help                 this text\n"
           "  --version              the library version and release tag\n"
           "Configuration (logging set up from section DLT, as an application sets it up):\n"
           "  --config FILE          load FILE (plain or scrambled, with its includes)\n"
           "  --SECTION.KEY=VALUE    a setting, in the configuration loader's command-line form,\n"
           "                         applied after FILE in the order given; KEY+=VALUE appends\n"
           "    e.g. qel-log --DLT.Logger=\"server 3490\" --DLT.Application=BKUP text\n"
           "  DLT.Logger chooses the output: \"file PATH [FLAG]\", \"daemon [PIPE]\", \"genivi\",\n"
           "  \"server PORT [FLAG]\", \"client HOST:PORT [FLAG]\", \"ipc-client HOST:PORT\" "
           "(FLAG:\n"
           "  storage headers; any other word: genivi); DLT.LogCallback=hex the callback output;\n"
           "  DLT.Logger-IPC-Server=PORT collects as --collect does. Also DLT.ECU, Application,\n"
           "  AppDescription, Output (hex mask), ContainerSize, Buffer, LogContextHash,\n"
           "  EnableExternalDltConfiguration, Context, DebugAssertions, DumpCallStackOnAssertion,\n"
           "  PrintConfig and main.PrintVersion. The options above given on the command line win\n"
           "  over the configuration (--output over Logger and LogCallback, --collect over\n"
           "  Logger-IPC-Server, --bind over main.socket_bind_address); the configuration wins\n"
           "  over qel-log's defaults (daemon output, ECU1, QLOG, Output c00, ContainerSize 1024,\n"
           "  Buffer 1000).\n"
           "Exit status: 0 when every record reached the output (the client and ipc-client\n"
           "outputs: their socket; genivi: the daemon; with --collect, the collected records "
           "too),\n"
           "1 when the output cannot be used or records were lost (one line on standard error\n"
           "says how many and why), 2 for a bad command line or an unreadable --config FILE.\n";
}

// When a single-valued option is repeated, the last one wins, while settings and texts pile up in
// order. The struct is not reset first, so fields without an option keep what the caller passed
// in.
bool parseOptions(int argc, const char* const* argv, Options& options, std::string& error) {
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        // Lets a text begin with a dash: in "-- --count" the second word is a text. The extra step
        // skips the marker itself.
        if (arg == "--") {
            ++i;
            break;
        }
        // The first word that is no option ends the options for good. "hello --level warn"
        // therefore gives three texts and leaves the level alone. A lone "-" and an empty argument
        // count as texts too.
        if (arg.size() < 2 || arg[0] != '-')
            break;
        // Parsing goes on after this flag, so a bad option further along still makes the call
        // fail.
        if (arg == "-h" || arg == "--help") {
            options.help = true;
            continue;
        }
        if (arg == "--control") {
            options.control = true;
            continue;
        }
        if (arg == "--version") {
            options.version = true;
            continue;
        }
        std::string name = arg, value;
        bool inlineValue = false;
        size_t eq = arg.find('=');
        // Only the first equals sign splits, so "--description=a=b" has the value "a=b". The flag
        // is needed because an empty value does not show whether one was given: "--app=" has an
        // empty value, whereas "--app" takes the next argument.
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inlineValue = true;
        }
        // A setting in the configuration loader's own form; qel-log's options have no dot.
        if (inlineValue && name.find('.') != std::string::npos) {
            // Only the name is searched for a dot, so "--output=file:a.dlt" is no setting. Index 2
            // is right behind the two dashes and means an empty section, as in "--.KEY=1"; a dot
            // at the end of the name means an empty key, as in "--DLT.=1".
            const size_t dot = name.find('.');
            if (dot == 2 || dot + 1 == name.size()) {
                error = "setting '" + arg + "' needs a section and a key: --SECTION.KEY=VALUE";
                return false;
            }
            // The argument is kept whole, dashes included, and in the order given, since later
            // settings are applied after earlier ones.
            options.settings.push_back(arg);
            continue;
        }
        // An option that takes a value needs an entry here and a branch below. Without the entry
        // it is refused as unknown; without the branch its value is read and silently dropped.
        static const char* const valued[] = {"--output",  "--ecu",   "--app",    "--description",
                                             "--context", "--level", "--count",  "--linger",
                                             "--collect", "--bind",  "--config", "--clock"};
        bool known = false;
        for (const char* v : valued)
            known = known || name == v;
        if (!known) {
            error = "unknown option '" + arg + "' (see --help)";
            return false;
        }
        if (!inlineValue) {
            // The next argument is taken whatever it looks like: "--description --count" makes
            // "--count" the description.
            if (i + 1 >= argc) {
                error = "option " + name + " needs a value";
                return false;
            }
            value = argv[++i];
        }
        bool ok = true;
        // These flags record that the option was typed, which the value alone cannot show when it
        // equals the default. The "or" keeps a flag set while later options are handled.
        options.outputGiven = options.outputGiven || name == "--output";
        options.ecuGiven = options.ecuGiven || name == "--ecu";
        options.applicationGiven = options.applicationGiven || name == "--app";
        options.descriptionGiven = options.descriptionGiven || name == "--description";
        options.collectGiven = options.collectGiven || name == "--collect";
        options.bindGiven = options.bindGiven || name == "--bind";
        // The name equals at most one of these strings, so at most one branch runs and no later
        // one can overwrite a failure in ok.
        if (name == "--output")
            ok = parseOutput(value, options, error);
        if (name == "--ecu")
            ok = parseDltId("--ecu", value, options.ecu, error);
        if (name == "--app")
            ok = parseDltId("--app", value, options.application, error);
        if (name == "--description")
            options.description = value;
        if (name == "--config")
            ok = parseId("--config", value, options.configFile, error);
        if (name == "--context")
            ok = parseId("--context", value, options.context, error);
        if (name == "--level")
            ok = parseLevel(value, options, error);
        if (name == "--count")
            ok = parseCount(value, options, error);
        if (name == "--linger")
            ok = parseLinger(value, options, error);
        if (name == "--collect")
            ok = parseCollect(value, options, error);
        if (name == "--bind")
            ok = parseId("--bind", value, options.bindAddress, error);
        if (name == "--clock") {
            ok = value == "monotonic" || value == "realtime";
            if (ok)
                options.clock = value;
            else
                error = "bad clock '" + value + "' (use monotonic or realtime)";
        }
        if (!ok)
            return false;
    }
    // Starts where the option loop stopped, either behind "--" or at the first word that is no
    // option. Nothing is looked at any more, so empty texts are stored as well.
    for (; i < argc; ++i)
        options.texts.push_back(argv[i]);
    // With a configuration the output is known once it is loaded.
    return options.usesConfiguration() ||
           (checkCollectOutput(options, error) && checkControlOutput(options, error));
}

// Runs after all arguments are read, as --control may stand before the --output it depends on.
// Only SERVER passes; the client output is refused too.
bool checkControlOutput(const Options& options, std::string& error) {
    if (options.control && options.output != Options::Output::SERVER) {
        error = "--control needs the server output (server:PORT)";
        return false;
    }
    return true;
}

// A collect port of 0 means that nothing is collected, and then every output passes. parseOptions
// asks this check first, so its error is the one reported when --control does not fit either.
bool checkCollectOutput(const Options& options, std::string& error) {
    // The daemon and genivi outputs have no stream that the collected records could join.
    if (options.collectPort != 0 &&
        (options.output == Options::Output::DAEMON || options.output == Options::Output::GENIVI)) {
        error =
            "--collect needs an output that takes the collected records (file:, callback, "
            "server:, client: or ipc-client:)";
        return false;
    }
    return true;
}

}  // namespace qel::tools
