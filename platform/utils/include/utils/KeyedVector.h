// KeyedVector<K, V>: a map kept as a vector sorted by key, reached by key or by position as
// device code does (indexOfKey, keyAt, valueAt). DefaultKeyedVector answers valueFor() of an
// absent key with its default. A position out of range, or valueFor() of an absent key on a
// plain KeyedVector, is a bug of the caller and ends the process with a message.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include <utils/Errors.h>
#include <utils/Vector.h>

namespace android {

template <typename KEY, typename VALUE>
class KeyedVector {
public:
    typedef KEY key_type;
    typedef VALUE value_type;

    KeyedVector() = default;

    size_t size() const { return mItems.size(); }
    bool isEmpty() const { return mItems.empty(); }
    size_t capacity() const { return mItems.capacity(); }
    ssize_t setCapacity(size_t size) {
        mItems.reserve(size);
        return static_cast<ssize_t>(mItems.capacity());
    }
    void clear() { mItems.clear(); }

    // The position of `key`, or NAME_NOT_FOUND.
    ssize_t indexOfKey(const KEY& key) const {
        const auto it = lowerBound(key);
        if (it == mItems.end() || key < it->first) return NAME_NOT_FOUND;
        return static_cast<ssize_t>(it - mItems.begin());
    }
    const VALUE& valueFor(const KEY& key) const {
        const ssize_t i = indexOfKey(key);
        if (i < 0) vector_detail::outOfRange("KeyedVector::valueFor (no such key)", 0, size());
        return mItems[static_cast<size_t>(i)].second;
    }
    const VALUE& valueAt(size_t index) const { return at(index).second; }
    const KEY& keyAt(size_t index) const { return at(index).first; }
    const VALUE& operator[](size_t index) const { return valueAt(index); }
    VALUE& editValueAt(size_t index) {
        if (index >= mItems.size()) vector_detail::outOfRange("KeyedVector::editValueAt", index, size());
        return mItems[index].second;
    }
    VALUE& editValueFor(const KEY& key) {
        const ssize_t i = indexOfKey(key);
        if (i < 0) vector_detail::outOfRange("KeyedVector::editValueFor (no such key)", 0, size());
        return mItems[static_cast<size_t>(i)].second;
    }

    // Enters key -> value, replacing the value of a key already there; its position.
    ssize_t add(const KEY& key, const VALUE& value) {
        auto it = lowerBound(key);
        if (it != mItems.end() && !(key < it->first)) {
            it->second = value;
        } else {
            it = mItems.insert(it, std::make_pair(key, value));
        }
        return static_cast<ssize_t>(it - mItems.begin());
    }
    // Replaces the value of `key`, or enters it; its position.
    ssize_t replaceValueFor(const KEY& key, const VALUE& value) { return add(key, value); }
    ssize_t replaceValueAt(size_t index, const VALUE& value) {
        if (index >= mItems.size()) return BAD_INDEX;
        mItems[index].second = value;
        return static_cast<ssize_t>(index);
    }
    // Removes `key`; the position it had, or NAME_NOT_FOUND.
    ssize_t removeItem(const KEY& key) {
        const ssize_t i = indexOfKey(key);
        if (i >= 0) mItems.erase(mItems.begin() + i);
        return i;
    }
    ssize_t removeItemsAt(size_t index, size_t count = 1) {
        if (index > mItems.size() || count > mItems.size() - index) return BAD_INDEX;
        const auto first = mItems.begin() + static_cast<ptrdiff_t>(index);
        mItems.erase(first, first + static_cast<ptrdiff_t>(count));
        return static_cast<ssize_t>(index);
    }

private:
    using Item = std::pair<KEY, VALUE>;
    typename std::vector<Item>::const_iterator lowerBound(const KEY& key) const {
        return std::lower_bound(mItems.begin(), mItems.end(), key,
                                [](const Item& item, const KEY& k) { return item.first < k; });
    }
    typename std::vector<Item>::iterator lowerBound(const KEY& key) {
        return std::lower_bound(mItems.begin(), mItems.end(), key,
                                [](const Item& item, const KEY& k) { return item.first < k; });
    }
    const Item& at(size_t index) const {
        if (index >= mItems.size()) vector_detail::outOfRange("KeyedVector", index, size());
        return mItems[index];
    }

    std::vector<Item> mItems;
};

template <typename KEY, typename VALUE>
class DefaultKeyedVector : public KeyedVector<KEY, VALUE> {
public:
    explicit DefaultKeyedVector(const VALUE& defValue = VALUE()) : mDefault(defValue) {}
    const VALUE& valueFor(const KEY& key) const {
        const ssize_t i = this->indexOfKey(key);
        return i >= 0 ? this->valueAt(static_cast<size_t>(i)) : mDefault;
    }
    void setDefaultValue(const VALUE& v) { mDefault = v; }
    const VALUE& getDefaultValue() const { return mDefault; }

private:
    VALUE mDefault;
};

}  // namespace android
