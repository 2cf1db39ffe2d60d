// A map of bounded size that forgets the entry used least recently to make room for a new one.
#pragma once

#include <cassert>
#include <cstddef>
#include <functional>
#include <list>
#include <unordered_map>
#include <utility>

namespace vexor::server::tenants {

/// At most capacity() entries; a lookup counts as a use. Not for concurrent use.
template <class Key, class Value, class Hash = std::hash<Key>, class Equal = std::equal_to<Key>>
class recency_map {
public:
    /// An empty map of at most `capacity` (at least 1) entries.
    explicit recency_map(std::size_t capacity) : capacity_(capacity) {
        assert(capacity > 0);
        index_.reserve(capacity);
    }

    /// The value of `key`, now the most recently used, or null. A hash lookup.
    Value* find(const Key& key) {
        const auto found = index_.find(key);
        if (found == index_.end()) return nullptr;
        order_.splice(order_.begin(), order_, found->second);
        return &found->second->second;
    }

    /// The value of `key` without counting a use, or null.
    const Value* peek(const Key& key) const {
        const auto found = index_.find(key);
        return found == index_.end() ? nullptr : &found->second->second;
    }

    /// `key`'s value, added as `value` when absent (forgetting the least recently used entry if
    /// the map is full); the most recently used either way.
    Value& emplace(const Key& key, Value value) {
        if (Value* existing = find(key)) return *existing;
        if (index_.size() == capacity_) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        order_.emplace_front(key, std::move(value));
        index_.emplace(key, order_.begin());
        return order_.front().second;
    }

    /// Forgets every entry.
    void clear() {
        index_.clear();
        order_.clear();
    }

    std::size_t size() const { return index_.size(); }
    std::size_t capacity() const { return capacity_; }

private:
    using entries = std::list<std::pair<Key, Value>>;  // the most recently used first

    std::size_t capacity_;
    entries order_;
    std::unordered_map<Key, typename entries::iterator, Hash, Equal> index_;
};

}  // namespace vexor::server::tenants
