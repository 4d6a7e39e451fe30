/*
 * Turns run-time type names into short context names, and hashes into four-character ids.
 * prepareTypeName demangles, passes names containing '<' or '(' through simplify, then strips
 * trailing pointers and blanks; contextId works on its own. None of the functions keeps state
 * between calls.
 */
#include "log/ContextNaming.h"

#include <cxxabi.h>
#include <stdlib.h>

#include <algorithm>
#include <iostream>

namespace qel::base::log::naming {

// Scans once from left to right: "a::(anonymous namespace)::B<C<int>>" becomes "a::B<>".
std::string simplify(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    const size_t n = name.size();
    size_t i = 0;
    while (i < n) {
        const char c = name[i];
        if (c == '(') {
            const size_t close = name.find(')', i + 1);
            // Without a closing parenthesis only the '(' itself is dropped and the scan goes on
            // behind it.
            if (close == std::string::npos) {
                ++i;
                continue;
            }
            i = close + 1;
            // The "::" behind the group goes too, or "a::(anonymous namespace)::B" would become
            // "a::::B".
            while (i < n && name[i] == ':')
                ++i;
            continue;
        }
        if (c == '<') {
            out += '<';
            int depth = 1;
            size_t k = i + 1;
            for (; k < n; ++k) {
                if (name[k] == '<') {
                    ++depth;
                } else if (name[k] == '>' && --depth == 0) {
                    break;
                }
            }
            // An unclosed '<' ends the output: the rest of the name is dropped, so "A<B" gives
            // "A<".
            if (k >= n)
                break;
            i = k;  // the matching '>' is copied next
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

std::string prepareTypeName(const char* rawName) {
    const std::size_t bufferSize = 200;
    size_t length = bufferSize;
    int status = 0;
    // Must come from malloc: the demangler may realloc it, and whichever block is current is freed
    // at the end, on failure too.
    char* buffer = static_cast<char*>(malloc(bufferSize));
    char* result = abi::__cxa_demangle(rawName, buffer, &length, &status);
    if (result)
        buffer = result;  // the demangler may have grown the buffer

    std::string name;
    if (status == 0 && result) {
        name = result;
        if (name.find_first_of("<(") != std::string::npos)
            name = simplify(name);
        while (!name.empty() && name.back() == '*')
            name.pop_back();
        name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
    } else {
        name = rawName;
        switch (status) {
            case -1:
                std::cerr << "abi::__cxa_demangle: memory allocation failure." << std::endl;
                break;
            case -2:
                std::cerr << "abi::__cxa_demangle: mangled name is not valid [" << rawName << "]."
                          << std::endl;
                break;
            case -3:
                std::cerr << "abi::__cxa_demangle: invalid arguments passed." << std::endl;
                break;
            default:
                std::cerr << "abi::__cxa_demangle: unexpected return code: " << status << "."
                          << std::endl;
                break;
        }
    }
    free(buffer);
    return name;
}

std::string contextId(uint32_t hash) {
    std::string id(4, '0');
    for (int k = 0; k < 4; ++k) {
        // Six bits plus 0x30 stay within '0' to 'o'; the top eight hash bits are unused. 0x41
        // gives "1100".
        id[k] = static_cast<char>(0x30 + ((hash >> (6 * k)) & 0x3F));
    }
    return id;
}

}  // namespace qel::base::log::naming
