// ConcurrentMap: an ordered map whose every operation holds its own mutex.
#pragma once

#include <hwhost/RequiresCxx17.h>

#include <map>
#include <mutex>
#include <utility>

namespace android {
namespace hardware {

template <typename K, typename V>
class ConcurrentMap {
    using size_type = typename std::map<K, V>::size_type;
    using iterator = typename std::map<K, V>::iterator;
    using const_iterator = typename std::map<K, V>::const_iterator;

public:
    void set(K&& k, V&& v) {
        std::unique_lock<std::mutex> _lock(mMutex);
        mMap[std::forward<K>(k)] = std::forward<V>(v);
    }
    void set(const K& k, const V& v) {
        std::unique_lock<std::mutex> _lock(mMutex);
        mMap[k] = v;
    }
    // The value under k, or a default-constructed V.
    V get(const K& k) const {
        std::unique_lock<std::mutex> _lock(mMutex);
        auto it = mMap.find(k);
        return it == mMap.end() ? V{} : it->second;
    }
    size_type erase(const K& k) {
        std::unique_lock<std::mutex> _lock(mMutex);
        return mMap.erase(k);
    }
    // Removes k only while it maps to a value equal to v; lookup, compare and erase are one step.
    size_type eraseIfEqual(const K& k, const V& v) {
        std::unique_lock<std::mutex> _lock(mMutex);
        const_iterator it = mMap.find(k);
        if (it == mMap.end()) return 0;
        if (it->second == v) {
            mMap.erase(it);
            return 1;
        }
        return 0;
    }
    size_type size() const {
        std::unique_lock<std::mutex> _lock(mMutex);
        return mMap.size();
    }
    bool contains(const K& k) const {
        std::unique_lock<std::mutex> _lock(mMutex);
        return mMap.find(k) != mMap.end();
    }

    // For compound operations: the lock must be held for every use of the unlocked calls.
    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mMutex); }
    void setLocked(K&& k, V&& v) { mMap[std::forward<K>(k)] = std::forward<V>(v); }
    void setLocked(const K& k, const V& v) { mMap[k] = v; }
    const V& getLocked(const K& k) const { return mMap.find(k)->second; }
    bool containsLocked(const K& k) const { return mMap.find(k) != mMap.end(); }
    size_type eraseLocked(const K& k) { return mMap.erase(k); }
    iterator beginLocked() { return mMap.begin(); }
    iterator endLocked() { return mMap.end(); }
    iterator findLocked(const K& k) { return mMap.find(k); }

private:
    mutable std::mutex mMutex;
    std::map<K, V> mMap;
};

}  // namespace hardware
}  // namespace android
