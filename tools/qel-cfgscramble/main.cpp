// qel-cfgscramble: scrambles a configuration file so that the library's loader reads it
// (signature plus scrambled text), or turns a scrambled file back into text.
//
// The scrambling hides settings from a casual look only. It is obfuscation, not encryption:
// the constants are built into the library and anybody who has it can unscramble.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "VersionText.h"
#include "config/Encryption.h"

namespace {

using qel::base::config::crypt::kSignature;
using qel::base::config::crypt::kSignatureSize;

// The caller picks the stream: help that was asked for goes to standard output with status 0, a
// bad command line gets the same text on standard error with status 2.
void usage(FILE* out) {
    fprintf(out,
            "Usage: qel-cfgscramble [-d] [-f] [-o OUTPUT] [INPUT]\n"
            "Scrambles the configuration file INPUT for the qel logging library's loader, or\n"
            "with -d turns a scrambled file back into text. INPUT and OUTPUT default to\n"
            "standard input and standard output (or give \"-\").\n"
            "  -d             unscramble instead of scramble\n"
            "  -f             replace OUTPUT when it exists\n"
            "  -o OUTPUT      write to OUTPUT\n"
            "  -h, --help     this text\n"
            "      --version  the library version and release tag\n"
            "Scrambling is obfuscation, not encryption: the constants are built into the\n"
            "library (and this tool), and anybody who has it can unscramble.\n"
            "Exit status: 0 on success, 1 when INPUT cannot be read, is (or for -d is not)\n"
            "scrambled, or OUTPUT cannot be written, 2 for a bad command line.\n");
}

// Appends to `out` until read() returns 0, the end of the input, so pipes and files of unknown
// length work alike. On false, `out` may hold a part and errno still tells why, which main()
// prints.
bool readAll(int fd, std::string& out) {
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n == 0)
            return true;
        if (n < 0) {
            // A signal came before any byte was transferred, so repeating the call loses nothing.
            if (errno == EINTR)
                continue;
            return false;
        }
        out.append(chunk, static_cast<size_t>(n));
    }
}

// write() may take fewer bytes than offered, so `done` tracks the progress: of 100000 bytes with
// 65536 taken, the next call starts at 65536 and offers 34464. Empty data succeeds without a call.
bool writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool unscramble = false;
    bool overwrite = false;
    std::string output = "-";
    // Lies above every character code, so the value returned for --version cannot collide with a
    // short option's letter.
    enum { kVersion = 1000 };
    static const struct option longOptions[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    int option;
    while ((option = getopt_long(argc, argv, "dfo:h", longOptions, nullptr)) != -1) {
        switch (option) {
            case 'd':
                unscramble = true;
                break;
            case 'f':
                overwrite = true;
                break;
            case 'o':
                output = optarg;
                break;
            case 'h':
                usage(stdout);
                return 0;
            case kVersion:
                fputs(qel::tools::versionText("qel-cfgscramble").c_str(), stdout);
                return 0;
            default:
                usage(stderr);
                return 2;
        }
    }
    if (argc - optind > 1) {
        usage(stderr);
        return 2;
    }
    const std::string input = optind < argc ? argv[optind] : "-";

    std::string data;
    const int in = input == "-" ? STDIN_FILENO : open(input.c_str(), O_RDONLY | O_CLOEXEC);
    // The order matters: a failed open() skips readAll(), so errno still belongs to the open.
    if (in < 0 || !readAll(in, data)) {
        fprintf(stderr, "qel-cfgscramble: cannot read '%s': %s\n", input.c_str(), strerror(errno));
        return 1;
    }
    if (in != STDIN_FILENO)
        close(in);

    // Both directions depend on this test: -d demands the signature, scrambling refuses it. That
    // keeps a file from being scrambled twice, which a single -d would not undo.
    const bool scrambled = qel::base::config::crypt::hasSignature(data.data(), data.size());
    std::string result;
    if (unscramble) {
        if (!scrambled) {
            fprintf(stderr, "qel-cfgscramble: '%s' is not a scrambled configuration file\n",
                    input.c_str());
            return 1;
        }
        // The signature is cut off before decrypting, as it was never scrambled. A file holding
        // nothing else gives an empty text.
        result = data.substr(kSignatureSize);
        if (!result.empty())
            qel::base::config::decryptBuffer(&result[0], result.size());
    } else {
        if (scrambled) {
            fprintf(stderr, "qel-cfgscramble: '%s' is already scrambled\n", input.c_str());
            return 1;
        }
        result = data;
        if (!result.empty())
            qel::base::config::encryptBuffer(&result[0], result.size());
        // Goes in after encrypting, so it stays readable for hasSignature() and both buffer calls
        // see the text from its first byte. Empty input yields the signature alone.
        result.insert(0, kSignature, kSignatureSize);
    }

    int out = STDOUT_FILENO;
    if (output != "-") {
        // O_EXCL makes the existence test and the creation one step. With -f, INPUT and OUTPUT may
        // name the same file, because the input was read whole before O_TRUNC empties it; input
        // rejected above leaves an existing OUTPUT untouched.
        const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL);
        out = open(output.c_str(), flags, 0644);
        if (out < 0) {
            if (errno == EEXIST)
                fprintf(stderr, "qel-cfgscramble: '%s' exists (use -f to replace it)\n",
                        output.c_str());
            else
                fprintf(stderr, "qel-cfgscramble: cannot write '%s': %s\n", output.c_str(),
                        strerror(errno));
            return 1;
        }
    }
    const bool written = writeAll(out, result);
    // close() can report a write error that write() did not, so its result counts too. It is
    // called even after a failed write; standard output is left open.
    const bool closed = out == STDOUT_FILENO || close(out) == 0;
    if (!written || !closed) {
        fprintf(stderr, "qel-cfgscramble: cannot write '%s': %s\n", output.c_str(),
                strerror(errno));
        return 1;
    }
    return 0;
}
