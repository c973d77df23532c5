// hidl_string, hidl_vec, hidl_array, hidl_handle and native handles.
#include <hidl/HidlSupport.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

using android::hardware::hidl_array;
using android::hardware::hidl_handle;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;

namespace {

// Checks the value types that HIDL calls carry: which copies get storage of their own, which
// objects only borrow, and who closes a descriptor. The handle tests put a memfd in a native
// handle and later ask fcntl with F_GETFD whether its number is still open, so a wrong owner shows
// up as a descriptor open or closed at the wrong time. Duplicates have different numbers, so
// sameFile recognises them by device and inode instead. The tests share no objects and can run in
// any order.
bool sameFile(int a, int b) {
    struct stat sa {}, sb {};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

TEST(HidlStringTest, CopiesMovesAndCompares) {
    hidl_string empty;
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_STREQ(empty.c_str(), "");
    hidl_string a("camera");
    hidl_string b = a;
    EXPECT_NE(a.c_str(), b.c_str());
    EXPECT_EQ(a, b);
    hidl_string c = std::move(b);
    EXPECT_EQ(c, "camera");
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(std::string(c), "camera");
    // The explicit length keeps the NUL and the b behind it. Measuring the text up to its NUL
    // would give size 1, and the string would then equal "a" below.
    hidl_string withNul("a\0b", 3);
    EXPECT_EQ(withNul.size(), 3u);
    EXPECT_NE(withNul, hidl_string("a"));
}

// Assigning a string its own text (or a part of it) must copy before the old buffer goes.
TEST(HidlStringTest, AssignsFromItsOwnText) {
    hidl_string whole("camera resource");
    whole = whole.c_str();
    EXPECT_EQ(whole, "camera resource");
    hidl_string tail("camera resource");
    // Skips the seven characters of "camera ", so the source lies in the middle of the buffer
    // being replaced.
    tail = tail.c_str() + 7;
    EXPECT_EQ(tail, "resource");
    hidl_string owner("copybit");
    hidl_string view;
    // view points at owner's buffer and holds no copy, so the assignment below reaches the same
    // self-copy through a second object.
    view.setToExternal(owner.c_str(), owner.size());
    owner = view;
    EXPECT_EQ(owner, "copybit");
    hidl_string fromStd("jpeg");
    const std::string copy(fromStd);
    fromStd = copy;
    EXPECT_EQ(fromStd, "jpeg");
}

TEST(HidlVecTest, CopiesResizesAndExternalData) {
    hidl_vec<int> v{1, 2, 3};
    hidl_vec<int> copy = v;
    EXPECT_NE(copy.data(), v.data());
    EXPECT_EQ(copy, v);
    // Growing from 3 to 5 keeps 1, 2, 3 in front and leaves the new elements zero.
    copy.resize(5);
    EXPECT_EQ(copy.size(), 5u);
    EXPECT_EQ(copy[2], 3);
    EXPECT_EQ(copy[4], 0);
    int external[2] = {9, 8};
    hidl_vec<int> ext;
    ext.setToExternal(external, 2);
    EXPECT_EQ(ext.data(), external);
    hidl_vec<int> moved = std::move(copy);
    EXPECT_EQ(moved.size(), 5u);
    EXPECT_EQ(copy.size(), 0u);
    std::vector<int> asStd = moved;
    EXPECT_EQ(asStd.size(), 5u);
}

TEST(HidlArrayTest, HoldsItsBytes) {
    const uint8_t bytes[4] = {1, 2, 3, 4};
    hidl_array<uint8_t, 4> a(bytes);
    EXPECT_EQ(a[3], 4);
    // Four bytes for four elements: no length or pointer is stored beside them.
    EXPECT_EQ(sizeof(a), 4u);
    hidl_array<uint8_t, 4> b(bytes);
    EXPECT_EQ(a, b);
}

TEST(NativeHandleTest, CreateCloneCloseDelete) {
    EXPECT_EQ(native_handle_create(-1, 0), nullptr);
    EXPECT_EQ(native_handle_create(NATIVE_HANDLE_MAX_FDS + 1, 0), nullptr);
    // One descriptor and two ints share data[]: index 0 is the descriptor, 1 and 2 are the ints.
    native_handle_t* h = native_handle_create(1, 2);
    ASSERT_NE(h, nullptr);
    h->data[0] = memfd_create("nh", MFD_CLOEXEC);
    ASSERT_GE(h->data[0], 0);
    h->data[1] = 11;
    h->data[2] = 22;
    native_handle_t* clone = native_handle_clone(h);
    ASSERT_NE(clone, nullptr);
    EXPECT_NE(clone->data[0], h->data[0]);
    EXPECT_TRUE(sameFile(clone->data[0], h->data[0]));
    EXPECT_NE(fcntl(clone->data[0], F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(clone->data[2], 22);
    // The number is saved so it can be probed after the close. Closing ends the descriptors only;
    // the struct stays until native_handle_delete.
    const int cloneFd = clone->data[0];
    EXPECT_EQ(native_handle_close(clone), 0);
    EXPECT_EQ(fcntl(cloneFd, F_GETFD), -1);
    EXPECT_EQ(native_handle_delete(clone), 0);
    native_handle_close(h);
    native_handle_delete(h);
}

TEST(HidlHandleTest, LayoutAndOwnership) {
    static_assert(sizeof(hidl_handle) == 16 && alignof(hidl_handle) == 8);
    native_handle_t* h = native_handle_create(1, 0);
    h->data[0] = memfd_create("hh", MFD_CLOEXEC);
    const int fd = h->data[0];
    {
        hidl_handle borrowed(h);
        EXPECT_EQ(borrowed.getNativeHandle(), h);
        hidl_handle copy = borrowed;  // a copy owns a clone
        EXPECT_NE(copy.getNativeHandle(), h);
        EXPECT_TRUE(sameFile(copy->data[0], fd));
    }
    EXPECT_NE(fcntl(fd, F_GETFD), -1);  // the borrowed handle was not closed
    {
        hidl_handle owner;
        // From here owner answers for h, so the test neither closes nor deletes it.
        owner.setTo(h, /*shouldOwn=*/true);
    }
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // the owner closed it
}

// An owner given a copy of a view of its own handle ends up owning a working clone.
TEST(HidlHandleTest, CopyOfAViewOfItsOwnHandle) {
    native_handle_t* h = native_handle_create(1, 0);
    h->data[0] = memfd_create("hh", MFD_CLOEXEC);
    const int fd = h->data[0];
    hidl_handle owner;
    owner.setTo(h, /*shouldOwn=*/true);
    const hidl_handle view(owner.getNativeHandle());
    // The clone has to be made before the old handle is closed, because view points at the very
    // handle that owner gives up. Cloning afterwards would duplicate a closed descriptor. Made in
    // this order, the clone also gets a number other than fd.
    owner = view;
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // the old handle is closed
    ASSERT_NE(owner.getNativeHandle(), nullptr);
    ASSERT_EQ(owner->numFds, 1);
    EXPECT_NE(fcntl(owner->data[0], F_GETFD), -1);
}

}  // namespace
