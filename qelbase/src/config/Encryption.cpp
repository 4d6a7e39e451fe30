/*
 * Scrambles and unscrambles configuration text byte by byte and recognizes the signature that
 * marks such text. Both directions start from the same seed and advance the state alike, so bytes
 * have to pass in order from the first one on. The buffer functions work in place and neither
 * check nor write the signature, which leaves that to the caller.
 */
#include "config/Encryption.h"

#include <string.h>

#include <qel/base/version/BuildInfo.h>

namespace qel::base::config {

namespace crypt {

namespace {
// Build settings (QEL_CRYPT_*); the scrambling tool is built with the same ones.
constexpr uint8_t kSeed = static_cast<uint8_t>(QEL_CRYPT_SEED);
constexpr uint8_t kAddend = static_cast<uint8_t>(QEL_CRYPT_ADDEND);
constexpr uint8_t kMultiplier = static_cast<uint8_t>(QEL_CRYPT_MULTIPLIER);
}  // namespace

const char kSignature[kSignatureSize] = {0x0C, 'C', 'F', 'G', 'e', 0x09};

bool hasSignature(const char* data, size_t size) {
    return data != nullptr && size >= kSignatureSize &&
           memcmp(data, kSignature, kSignatureSize) == 0;
}

Scrambler::Scrambler() : m_State(kSeed) {}

// Undoes scramble() modulo 256. With state 0x10 and addend 3, 0x41 scrambles to 0x3E ^ 0x10 =
// 0x2E, and back 0x2E ^ 0x10 = 0x3E, plus 3, is 0x41.
unsigned char Scrambler::unscramble(unsigned char c) {
    const uint8_t plain = static_cast<uint8_t>((c ^ m_State) + kAddend);
    m_State = static_cast<uint8_t>(c + m_State * kMultiplier);
    return plain;
}

unsigned char Scrambler::scramble(unsigned char p) {
    const uint8_t c = static_cast<uint8_t>(static_cast<uint8_t>(p - kAddend) ^ m_State);
    // Fed with the scrambled byte, as in unscramble(), or the two states would drift apart.
    m_State = static_cast<uint8_t>(c + m_State * kMultiplier);
    return c;
}

}  // namespace crypt

bool decryptBuffer(char* data, size_t size) {
    if (data == nullptr || size == 0)
        return false;
    crypt::Scrambler scrambler;
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>(scrambler.unscramble(static_cast<unsigned char>(data[i])));
    return true;
}

bool encryptBuffer(char* data, size_t size) {
    if (data == nullptr || size == 0)
        return false;
    crypt::Scrambler scrambler;
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>(scrambler.scramble(static_cast<unsigned char>(data[i])));
    return true;
}

}  // namespace qel::base::config
