// Vector<T> as device code uses it: add() returns the new item's index, items are read with
// operator[] or itemAt() and changed through editItemAt(). An index out of range is a bug of
// the caller and ends the process with a message, as an assertion would.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include <log/log.h>
#include <utils/Errors.h>

namespace android {
namespace vector_detail {
[[noreturn]] inline void outOfRange(const char* what, size_t index, size_t size) {
    __android_log_assert("index < size", "Vector", "%s: index %zu out of range (size %zu)", what, index, size);
}
}  // namespace vector_detail

template <typename T>
class Vector {
public:
    typedef T value_type;
    typedef T* iterator;
    typedef const T* const_iterator;

    Vector() = default;

    size_t size() const { return mItems.size(); }
    bool isEmpty() const { return mItems.empty(); }
    bool empty() const { return mItems.empty(); }
    size_t capacity() const { return mItems.capacity(); }
    // The new capacity, or NO_MEMORY.
    ssize_t setCapacity(size_t size) {
        if (size > mItems.max_size()) return NO_MEMORY;
        mItems.reserve(size);
        return static_cast<ssize_t>(mItems.capacity());
    }

    const T* array() const { return mItems.data(); }
    T* editArray() { return mItems.data(); }

    const T& operator[](size_t index) const { return itemAt(index); }
    const T& itemAt(size_t index) const {
        if (index >= mItems.size()) vector_detail::outOfRange("itemAt", index, mItems.size());
        return mItems[index];
    }
    T& editItemAt(size_t index) {
        if (index >= mItems.size()) vector_detail::outOfRange("editItemAt", index, mItems.size());
        return mItems[index];
    }
    const T& top() const { return itemAt(mItems.size() - 1); }
    T& editTop() { return editItemAt(mItems.size() - 1); }

    // Appends; the index of the new item.
    ssize_t add(const T& item) {
        mItems.push_back(item);
        return static_cast<ssize_t>(mItems.size() - 1);
    }
    ssize_t add() { return add(T()); }
    void push_back(const T& item) { mItems.push_back(item); }
    void push_front(const T& item) { mItems.insert(mItems.begin(), item); }
    ssize_t appendVector(const Vector<T>& other) {
        const size_t at = mItems.size();
        mItems.insert(mItems.end(), other.mItems.begin(), other.mItems.end());
        return static_cast<ssize_t>(at);
    }
    // Inserts `numItems` copies before `index` (at most size()); the index, or BAD_INDEX.
    ssize_t insertAt(const T& item, size_t index, size_t numItems = 1) {
        if (index > mItems.size()) return BAD_INDEX;
        mItems.insert(mItems.begin() + static_cast<ptrdiff_t>(index), numItems, item);
        return static_cast<ssize_t>(index);
    }
    ssize_t insertAt(size_t index, size_t numItems = 1) { return insertAt(T(), index, numItems); }
    ssize_t replaceAt(const T& item, size_t index) {
        if (index >= mItems.size()) return BAD_INDEX;
        mItems[index] = item;
        return static_cast<ssize_t>(index);
    }
    // Removes `count` items from `index`; the index, or BAD_INDEX when the range is not inside.
    ssize_t removeItemsAt(size_t index, size_t count = 1) {
        if (index > mItems.size() || count > mItems.size() - index) return BAD_INDEX;
        const auto first = mItems.begin() + static_cast<ptrdiff_t>(index);
        mItems.erase(first, first + static_cast<ptrdiff_t>(count));
        return static_cast<ssize_t>(index);
    }
    ssize_t removeAt(size_t index) { return removeItemsAt(index, 1); }
    void pop() {
        if (!mItems.empty()) mItems.pop_back();
    }
    void clear() { mItems.clear(); }

    iterator begin() { return mItems.data(); }
    iterator end() { return mItems.data() + mItems.size(); }
    const_iterator begin() const { return mItems.data(); }
    const_iterator end() const { return mItems.data() + mItems.size(); }

private:
    std::vector<T> mItems;
};

}  // namespace android
