/*
 * Stores the entries of one configuration value and offers them through the IValue interface.
 * Reads take an index and a default and leave the strings unchanged, so the same entry can be read
 * as different types. New entries come in through the constructor or append, and indexes follow
 * that order.
 */
#pragma once

#include <string>
#include <vector>

#include <qel/base/config/IValue.h>

namespace qel::base::config {

// The built-in value: a vector of strings, parsed on every typed read.
class ValueImpl : public IValue {
public:
    ValueImpl() = default;
    // Taken by value and moved in, so a caller that passes a temporary or moves its vector avoids
    // a copy of the strings.
    explicit ValueImpl(std::vector<std::string> entries) : m_Entries(std::move(entries)) {}
    ~ValueImpl() override = default;

    // The shared empty value that lookups of missing keys return; read-only by contract.
    static const boost::shared_ptr<IValue>& empty();

    // Adding can reallocate the vector, which invalidates references that getString returned
    // earlier.
    void append(const std::string& entry) { m_Entries.push_back(entry); }

    boost::shared_ptr<IValue> get(unsigned index) const override;
    const std::string& getString(unsigned index, const std::string& def) const override;
    const std::string& getString() const override;
    bool getBool(unsigned index, bool def) const override;
    unsigned short getUShort(unsigned index, unsigned short def) const override;
    short getShort(unsigned index, short def) const override;
    int getInt(unsigned index, int def) const override;
    unsigned getUInt(unsigned index, unsigned def) const override;
    unsigned getHex(unsigned index, unsigned def) const override;
    long long getInt64(unsigned index, long long def) const override;
    unsigned long long getUInt64(unsigned index, unsigned long long def) const override;
    unsigned long long getHex64(unsigned index, unsigned long long def) const override;
    unsigned long getULong(unsigned index, unsigned long def) const override;
    float getFloat(unsigned index, float def) const override;
    double getDouble(unsigned index, double def) const override;
    Color getColor(unsigned index, const Color& def) const override;
    boost::shared_ptr<IValue> split(const std::string& separator, const std::string& trim,
                                    unsigned index) const override;
    boost::shared_ptr<IValue> split(const SplitSpec& spec, unsigned index) const override;
    bool isEmpty() const override { return m_Entries.empty(); }
    // Narrowed to unsigned to match the index type of the getters.
    unsigned count() const override { return static_cast<unsigned>(m_Entries.size()); }
    std::string toString() const override;
    void print(std::ostream& out, const std::string& key) const override;

private:
    // sscanf of entry index with a one-conversion format; false when nothing was converted.
    template <typename T>
    bool scan(unsigned index, const char* format, T& out) const;

    // Holds the raw text, unconverted: a failed typed read loses nothing, and getString still
    // returns what was stored. Position is the index, and duplicates are kept as separate entries.
    std::vector<std::string> m_Entries;
};

}  // namespace qel::base::config
