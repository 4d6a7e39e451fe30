/*
 * Turns the command line into a filled DecodeOptions, or into one line of error text.
 * parseDecodeOptions() takes the options from getopt_long in one pass, then treats the remaining
 * arguments as files and checks the combinations that no option shows to be wrong on its own. It
 * works through getopt's process-wide variables, so two parses must not run at the same time. The
 * help text repeats the option names and has to be kept in step with the table by hand.
 */
#include "Options.h"

#include <getopt.h>

#include "dltdecode/Format.h"

namespace qel::tools {

namespace {

// The ids start above any character code, so the switch can't mistake them for getopt_long's own
// results such as 'h' or ':'.
enum OptionId {
    kMerge = 1000,
    kConnect,
    kFollow,
    kDescriptors,
    kApp,
    kContext,
    kLevel,
    kGrep,
    kJson,
    kTime,
    kHelp,
    kVersion,
};

// With a null flag pointer, getopt_long returns the id in the last column. The row of nulls ends
// the table; without it the search would run past the array.
const option kOptions[] = {
    {"merge", no_argument, nullptr, kMerge},
    {"connect", required_argument, nullptr, kConnect},
    {"follow", no_argument, nullptr, kFollow},
    {"descriptors", required_argument, nullptr, kDescriptors},
    {"app", required_argument, nullptr, kApp},
    {"context", required_argument, nullptr, kContext},
    {"level", required_argument, nullptr, kLevel},
    {"grep", required_argument, nullptr, kGrep},
    {"json", no_argument, nullptr, kJson},
    {"time", required_argument, nullptr, kTime},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// HOST:PORT, [IPv6]:PORT.
bool splitHostPort(const std::string& text, std::string& host, std::string& port) {
    // The last colon divides the text, so an IPv6 address keeps its own: "[::1]:3490" gives
    // "[::1]" and "3490", and the brackets come off below.
    const size_t colon = text.rfind(':');
    // Refusing an empty port here also keeps std::stol from getting an empty string, on which it
    // throws.
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // Five digits are enough for 65535 and far from overflowing a long. With the digit check,
    // which shuts out signs and spaces, this means std::stol has nothing to throw on.
    if (port.size() > 5)
        return false;
    for (const char c : port)
        if (c < '0' || c > '9')
            return false;
    const long number = std::stol(port);
    // "[]:80" passes the first check and fails here, as its host is empty once the brackets are
    // gone.
    return !host.empty() && number >= 1 && number <= 65535;
}

}  // namespace

bool parseDecodeOptions(int argc, char* const* argv, DecodeOptions& options, std::string& error) {
    // optind may have been moved by an earlier parse. With opterr at 0 getopt prints nothing
    // itself, and the text goes back in `error`.
    optind = 1;
    opterr = 0;
    int id;
    // The '+' ends the options at the first other argument, so in "a.dlt --json" both are taken as
    // files. The ':' makes a missing value come back as ':' instead of '?', which gives it its own
    // message.
    while ((id = getopt_long(argc, argv, "+:h", kOptions, nullptr)) != -1) {
        switch (id) {
            case kMerge:
                options.merge = true;
                break;
            case kConnect:
                if (!splitHostPort(optarg, options.connectHost, options.connectPort)) {
                    error = "--connect needs HOST:PORT with a port from 1 to 65535, not '" +
                            std::string(optarg) + "'";
                    return false;
                }
                break;
            case kFollow:
                options.follow = true;
                break;
            case kDescriptors:
                options.descriptors.push_back(optarg);
                break;
            case kApp:
                if (std::string(optarg).empty() || std::string(optarg).size() > 4) {
                    error = "--app needs an application id of 1 to 4 characters";
                    return false;
                }
                options.apps.push_back(optarg);
                break;
            case kContext:
                options.contextPattern = optarg;
                break;
            case kLevel:
                options.level = dltdecode::parseLevel(optarg);
                // A level of 0 means no limit in DecodeOptions, so a 0 from the parser must be
                // refused, or a misspelt level would show everything.
                if (options.level == 0) {
                    error = "--level needs fatal, error, warn, info, debug or verbose, not '" +
                            std::string(optarg) + "'";
                    return false;
                }
                break;
            case kGrep:
                options.grepPattern = optarg;
                break;
            case kJson:
                options.json = true;
                break;
            case kTime:
                if (std::string(optarg) != "storage" && std::string(optarg) != "record") {
                    error = "--time needs storage or record, not '" + std::string(optarg) + "'";
                    return false;
                }
                options.storageTime = std::string(optarg) == "storage";
                break;
            case 'h':
            case kHelp:
                // Later arguments and the combination checks are skipped: "--help --merge"
                // succeeds where "--merge" alone fails.
                options.help = true;
                return true;
            case kVersion:
                options.version = true;
                return true;
            case ':':
                error = std::string(argv[optind - 1]) + " needs a value";
                return false;
            default:
                error = "unknown option " + std::string(argv[optind - 1]);
                return false;
        }
    }
    for (int i = optind; i < argc; ++i)
        options.files.push_back(argv[i]);
    if (!options.connectHost.empty() && !options.files.empty()) {
        error = "--connect reads from the server only; give no files with it";
        return false;
    }
    // With --connect this means reconnecting and needs no file. Otherwise there must be one path
    // that can be opened again, which rules out "-" and an empty list, as both mean standard
    // input.
    if (options.follow && options.connectHost.empty() &&
        (options.files.size() != 1 || options.files[0] == "-" || options.merge)) {
        error = "--follow needs --connect or one FILE (not standard input, not with --merge)";
        return false;
    }
    // Also catches --merge with --connect, since the list of files is empty by then.
    if (options.merge && options.files.size() < 2) {
        error = "--merge needs at least two files";
        return false;
    }
    return true;
}

const char* decodeUsage() {
    return "Usage: qel-dlt-decode [OPTION]... [FILE]...\n"
           "Shows DLT records of the qel logging library (and of any other writer) as text: "
           "one line per\nrecord, context names, thread names, protobuf records decoded.\n"
           "Reads the FILEs one after the other, or standard input without FILE or for '-'.\n"
           "\n"
           "  --merge               merge the FILEs in time order\n"
           "  --connect HOST:PORT   read from a DLT server (a dlt-daemon's port) until it "
           "closes\n"
           "  --follow              with --connect: reconnect whenever the stream ends;\n"
           "                        with one FILE: show its records as they are written, on\n"
           "                        through files that replace it\n"
           "  --descriptors FILE    decode the message types of a descriptor set (protoc\n"
           "                        --descriptor_set_out); repeatable\n"
           "  --app ID              only records of application ID; repeatable\n"
           "  --context REGEX       only records whose context name (or id) matches\n"
           "  --level LEVEL         only records at LEVEL or more severe: fatal, error, warn,\n"
           "                        info, debug, verbose\n"
           "  --grep REGEX          only records whose printed payload matches\n"
           "  --json                one JSON object per record (JSON Lines)\n"
           "  --time storage|record the time a text line starts with: the storage header's\n"
           "                        (a UTC date when it is a wall-clock time) or the record's\n"
           "                        own (the default)\n"
           "  -h, --help            this text\n"
           "      --version         the library version and release tag\n"
           "\n"
           "Exit status: 0 when the input was read to its end (bad records are counted in the\n"
           "summary on standard error), 1 when an input cannot be read or the output cannot be\n"
           "written, 2 for bad options.\n";
}

}  // namespace qel::tools
