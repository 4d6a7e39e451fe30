#pragma once

#include <stddef.h>
#include <stdint.h>

namespace qel::base::config {

namespace crypt {

// The marker in front of a scrambled configuration file: form feed, "CFGe", horizontal tab.
// It only says that the rest is scrambled and is not part of the scrambled text.
constexpr size_t kSignatureSize = 6;
extern const char kSignature[kSignatureSize];

// True when data holds at least the whole signature at its start.
bool hasSignature(const char* data, size_t size);

// The running state of the byte scrambler. Scrambling keeps the length and depends only on the
// bytes before; the state restarts at the seed for every buffer and every stream. This hides
// configuration text from a casual look; it is obfuscation, not encryption.
class Scrambler {
public:
    Scrambler();

    unsigned char unscramble(unsigned char c);
    unsigned char scramble(unsigned char p);

private:
    uint8_t m_State;
};

// What both decryption filters share: the scrambler and the position reached in the signature.
class EncryptionFilterBase {
protected:
    EncryptionFilterBase() = default;

    // The signature byte expected at the current position, as the stream library's int.
    int expectedSignatureByte() const {
        return static_cast<unsigned char>(kSignature[m_SignaturePosition]);
    }
    bool signatureConsumed() const { return m_SignaturePosition >= kSignatureSize; }

    Scrambler m_Scrambler;
    size_t m_SignaturePosition = 0;
};

}  // namespace crypt

// Unscrambles size bytes in place, starting from the seed. False, and nothing done, for null
// data or size 0.
bool decryptBuffer(char* data, size_t size);
// The inverse, for producing scrambled files.
bool encryptBuffer(char* data, size_t size);

}  // namespace qel::base::config
