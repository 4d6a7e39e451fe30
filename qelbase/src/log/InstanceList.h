#pragma once

#include <stddef.h>

#include <unordered_map>
#include <vector>

namespace qel::base::log {

// Pointers kept once each in the order they were first added, with adding, finding and
// removing independent of how many there are: removal leaves a hole that a later compaction
// closes, so processes with hundreds of thousands of contexts pay no linear scans.
template <typename T>
class InstanceList {
public:
    // False when the pointer is in the list already.
    bool add(T* item) {
        if (!m_Index.emplace(item, m_Items.size()).second)
            return false;
        m_Items.push_back(item);
        return true;
    }

    bool remove(T* item) {
        auto it = m_Index.find(item);
        if (it == m_Index.end())
            return false;
        m_Items[it->second] = nullptr;
        m_Index.erase(it);
        if (++m_Holes > 16 && m_Holes > m_Items.size() / 2)
            compact();
        return true;
    }

    bool contains(T* item) const { return m_Index.count(item) != 0; }
    size_t size() const { return m_Index.size(); }

    void clear() {
        m_Items.clear();
        m_Index.clear();
        m_Holes = 0;
    }

    // Calls f for every item in the order they were added.
    template <typename F>
    void forEach(F&& f) const {
        for (T* item : m_Items) {
            if (item != nullptr)
                f(item);
        }
    }

    void appendTo(std::vector<T*>& out) const {
        forEach([&out](T* item) { out.push_back(item); });
    }

private:
    void compact() {
        size_t kept = 0;
        for (T* item : m_Items) {
            if (item == nullptr)
                continue;
            m_Index[item] = kept;
            m_Items[kept++] = item;
        }
        m_Items.resize(kept);
        m_Holes = 0;
    }

    std::vector<T*> m_Items;
    std::unordered_map<T*, size_t> m_Index;
    size_t m_Holes = 0;
};

}  // namespace qel::base::log
