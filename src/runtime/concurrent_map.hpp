#pragma once
// A map split into shards, each behind its own short-held lock. Never hold a
// reference into it across a co_await: every accessor copies values out.
#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pelorin::runtime {

template <class V, std::size_t Shards = 16>
class ConcurrentMap {
 public:
  using Key = std::string;

  std::optional<V> get(std::string_view key) const {
    const auto& s = shard(key);
    std::shared_lock lock(s.mutex);
    auto it = s.items.find(key);
    if (it == s.items.end()) return std::nullopt;
    return it->second;
  }

  bool contains(std::string_view key) const {
    const auto& s = shard(key);
    std::shared_lock lock(s.mutex);
    return s.items.find(key) != s.items.end();
  }

  // Inserts or replaces; returns the value that was replaced.
  std::optional<V> insert(Key key, V value) {
    auto& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto it = s.items.find(key);
    if (it == s.items.end()) {
      s.items.emplace(std::move(key), std::move(value));
      return std::nullopt;
    }
    std::optional<V> old(std::move(it->second));
    it->second = std::move(value);
    return old;
  }

  // Inserts only when absent; returns false when the key was taken.
  bool try_insert(Key key, V value) {
    auto& s = shard(key);
    std::unique_lock lock(s.mutex);
    return s.items.emplace(std::move(key), std::move(value)).second;
  }

  std::optional<V> remove(std::string_view key) {
    auto& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto it = s.items.find(key);
    if (it == s.items.end()) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    s.items.erase(it);
    return old;
  }

  // Removes the entry only while it still holds `expected` (compared with ==).
  bool remove_if_same(std::string_view key, const V& expected) {
    auto& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto it = s.items.find(key);
    if (it == s.items.end() || !(it->second == expected)) return false;
    s.items.erase(it);
    return true;
  }

  // Runs `fn` on the value under the shard's write lock; fn must not block.
  template <class F>
  bool update(std::string_view key, F&& fn) {
    auto& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto it = s.items.find(key);
    if (it == s.items.end()) return false;
    fn(it->second);
    return true;
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& s : shards_) {
      std::shared_lock lock(s.mutex);
      n += s.items.size();
    }
    return n;
  }

  std::vector<Key> keys() const {
    std::vector<Key> out;
    for (const auto& s : shards_) {
      std::shared_lock lock(s.mutex);
      for (const auto& [k, v] : s.items) out.push_back(k);
    }
    return out;
  }

  // A copy of every entry, sorted by key.
  std::vector<std::pair<Key, V>> snapshot() const {
    std::vector<std::pair<Key, V>> out;
    for (const auto& s : shards_) {
      std::shared_lock lock(s.mutex);
      for (const auto& [k, v] : s.items) out.emplace_back(k, v);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<Key, V, Hash, std::equal_to<>> items;
  };

  Shard& shard(std::string_view key) { return shards_[Hash{}(key) % Shards]; }
  const Shard& shard(std::string_view key) const { return shards_[Hash{}(key) % Shards]; }

  std::array<Shard, Shards> shards_;
};

}  // namespace pelorin::runtime
