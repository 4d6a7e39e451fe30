// Payloads for the protobuf record paths: bytes that do not compress, and a message that is
// never initialised.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <random>
#include <string>

#include <google/protobuf/message_lite.h>

namespace qel::test {

// `count` pseudo-random bytes, the same for the same seed.
inline std::string randomBytes(size_t count, unsigned int seed) {
    std::mt19937 generator(seed);
    std::string out(count, '\0');
    for (char& c : out)
        c = static_cast<char>(generator() & 0xff);
    return out;
}

// A message that lacks required fields: it never counts as initialised.
class IncompleteMessage : public google::protobuf::MessageLite {
public:
    std::string GetTypeName() const override { return "test.Incomplete"; }
    MessageLite* New(google::protobuf::Arena*) const override { return nullptr; }
    void Clear() override {}
    bool IsInitialized() const override { return false; }
    void CheckTypeAndMergeFrom(const MessageLite&) override {}
    size_t ByteSizeLong() const override { return 0; }
    int GetCachedSize() const override { return 0; }
    uint8_t* _InternalSerialize(uint8_t* ptr,
                                google::protobuf::io::EpsCopyOutputStream*) const override {
        return ptr;
    }
};

}  // namespace qel::test
