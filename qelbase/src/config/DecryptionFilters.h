#pragma once

#include <boost/iostreams/char_traits.hpp>
#include <boost/iostreams/concepts.hpp>
#include <boost/iostreams/operations.hpp>

#include "config/Encryption.h"

namespace qel::base::config {

// Input filter for a source that must be scrambled: without the leading signature it delivers
// no text at all.
class BinaryDecryptionFilter : public boost::iostreams::input_filter,
                               public crypt::EncryptionFilterBase {
public:
    template <typename Source>
    int get(Source& source) {
        if (m_Failed)
            return EOF;
        while (!signatureConsumed()) {
            const int c = boost::iostreams::get(source);
            if (c == boost::iostreams::WOULD_BLOCK)
                return c;
            if (c != expectedSignatureByte()) {  // also at end of input
                m_Failed = true;
                return EOF;
            }
            ++m_SignaturePosition;
        }
        const int c = boost::iostreams::get(source);
        if (c == EOF || c == boost::iostreams::WOULD_BLOCK)
            return c;
        return m_Scrambler.unscramble(static_cast<unsigned char>(c));
    }

private:
    bool m_Failed = false;
};

// Input filter for a source that may be scrambled: with the signature it unscrambles, without
// it the bytes pass unchanged, including a beginning that happens to match part of the
// signature.
class AutoDecryptionFilter : public boost::iostreams::input_filter,
                             public crypt::EncryptionFilterBase {
public:
    template <typename Source>
    int get(Source& source) {
        if (m_Replaying)
            return replay();
        while (!signatureConsumed()) {
            const int c = boost::iostreams::get(source);
            if (c == boost::iostreams::WOULD_BLOCK)
                return c;
            if (c != expectedSignatureByte()) {  // also at end of input
                // The bytes matched so far were the source's own: give them back.
                m_Plain = true;
                m_ReplayEnd = m_SignaturePosition;
                m_MismatchByte = c;
                m_SignaturePosition = crypt::kSignatureSize;
                m_Replaying = true;
                return replay();
            }
            ++m_SignaturePosition;
        }
        const int c = boost::iostreams::get(source);
        if (c == EOF || c == boost::iostreams::WOULD_BLOCK || m_Plain)
            return c;
        return m_Scrambler.unscramble(static_cast<unsigned char>(c));
    }

private:
    int replay() {
        if (m_ReplayPosition < m_ReplayEnd)
            return static_cast<unsigned char>(crypt::kSignature[m_ReplayPosition++]);
        m_Replaying = false;
        return m_MismatchByte;
    }

    bool m_Replaying = false;
    size_t m_ReplayPosition = 0;
    size_t m_ReplayEnd = 0;
    int m_MismatchByte = EOF;
    bool m_Plain = false;
};

}  // namespace qel::base::config
