#pragma once

#include <string>
#include <utility>

#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ranked_index.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/shared_ptr.hpp>

#include <qel/base/strings/CaseInsensitiveComparer.h>

namespace qel::base::config::detail {

template <typename Item>
struct Named {
    Named(std::string n, boost::shared_ptr<Item> i) : name(std::move(n)), item(std::move(i)) {}

    std::string name;
    boost::shared_ptr<Item> item;
};

// Shared items by name, in case-insensitive order, also reachable by position: the configuration
// interfaces walk sections and keys by index, and a ranked tree answers nth() in logarithmic
// time where a map would walk from its beginning for every index.
template <typename Item>
using NamedTable = boost::multi_index_container<
    Named<Item>, boost::multi_index::indexed_by<boost::multi_index::ranked_unique<
                     boost::multi_index::member<Named<Item>, std::string, &Named<Item>::name>,
                     strings::CaseInsensitiveComparer>>>;

}  // namespace qel::base::config::detail
