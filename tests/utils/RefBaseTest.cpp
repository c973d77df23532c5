// Reference counting: hooks, promotion after the last strong reference, destruction once.
#include <utils/RefBase.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using android::RefBase;
using android::sp;
using android::wp;

namespace {

// Drives sp and wp through scopes, clear and promote, and checks at each stage which RefBase hooks
// have run and whether the object still exists. Tracked reports through a pointer to a Counters
// owned by the test, so the counts stay readable after the object is gone. That Counters must
// outlive every reference, because the destructor writes through the pointer; declaring it first
// ensures this, as locals are destroyed in reverse order.
struct Counters {
    int firstRef = 0;
    int lastStrong = 0;
    int lastWeak = 0;
    int destroyed = 0;
};

class Tracked : public virtual RefBase {
public:
    explicit Tracked(Counters* c, bool weakLifetime = false, bool allowRevive = false)
        : mC(c), mAllowRevive(allowRevive) {
        if (weakLifetime) extendObjectLifetime(OBJECT_LIFETIME_WEAK);
    }
    ~Tracked() override { ++mC->destroyed; }
    void onFirstRef() override { ++mC->firstRef; }
    void onLastStrongRef(const void*) override { ++mC->lastStrong; }
    void onLastWeakRef(const void*) override { ++mC->lastWeak; }
    // Asked when a weak-lifetime object with no strong reference is promoted. An object with the
    // default lifetime is not asked, which is why promotion of a never-strong Tracked works below
    // although this returns false.
    bool onIncStrongAttempted(uint32_t, const void*) override { return mAllowRevive; }

private:
    Counters* mC;
    bool mAllowRevive;
};

// A weak reference made and dropped inside a destructor, as a stub's destructor does.
class MakesWeakInDestructor : public virtual RefBase {
public:
    explicit MakesWeakInDestructor(int* destroyed) : mDestroyed(destroyed) {}
    ~MakesWeakInDestructor() override {
        wp<MakesWeakInDestructor> self(this);
        // A strong reference gained here would, on release, start a second destruction of the same
        // object.
        EXPECT_EQ(self.promote(), nullptr);
        ++*mDestroyed;
    }

private:
    int* mDestroyed;
};

TEST(RefBaseTest, HooksRunOnceAndObjectDiesWithLastStrongReference) {
    Counters c;
    {
        sp<Tracked> a = sp<Tracked>::make(&c);
        EXPECT_EQ(c.firstRef, 1);
        sp<Tracked> b = a;
        EXPECT_EQ(a->getStrongCount(), 2);
        EXPECT_EQ(c.firstRef, 1);
        b.clear();
        EXPECT_EQ(c.lastStrong, 0);
    }
    EXPECT_EQ(c.lastStrong, 1);
    EXPECT_EQ(c.destroyed, 1);
    // Still 0 because this hook belongs to objects with the weak lifetime; here the last strong
    // reference ended the object.
    EXPECT_EQ(c.lastWeak, 0);
}

TEST(RefBaseTest, PromotionFailsAfterLastStrongReferenceAndBlockOutlivesObject) {
    Counters c;
    wp<Tracked> weak;
    {
        sp<Tracked> strong = sp<Tracked>::make(&c);
        weak = strong;
        sp<Tracked> promoted = weak.promote();
        EXPECT_EQ(promoted.get(), strong.get());
    }
    EXPECT_EQ(c.destroyed, 1);
    EXPECT_EQ(weak.promote(), nullptr);
    // The count block is still readable after the object's death, and the one remaining count is
    // the variable weak itself.
    EXPECT_EQ(weak.get_refs()->getWeakCount(), 1);
}

TEST(RefBaseTest, ObjectThatNeverHadStrongReferenceDiesWithLastWeak) {
    Counters c;
    {
        wp<Tracked> weak(new Tracked(&c));
        wp<Tracked> copy = weak;
        EXPECT_EQ(c.destroyed, 0);
    }
    EXPECT_EQ(c.destroyed, 1);
    // Weak references alone do not run onFirstRef.
    EXPECT_EQ(c.firstRef, 0);
}

TEST(RefBaseTest, FirstPromotionOfNeverStrongObjectMakesItStrong) {
    Counters c;
    wp<Tracked> weak(new Tracked(&c));
    {
        sp<Tracked> strong = weak.promote();
        ASSERT_NE(strong, nullptr);
        EXPECT_EQ(c.firstRef, 1);
    }
    EXPECT_EQ(c.destroyed, 1);
    EXPECT_EQ(weak.promote(), nullptr);
}

TEST(RefBaseTest, WeakLifetimeObjectLivesUntilLastWeakAndAsksBeforeRevival) {
    Counters c;
    wp<Tracked> weak;
    {
        sp<Tracked> strong = sp<Tracked>::make(&c, /*weakLifetime=*/true, /*allowRevive=*/false);
        weak = strong;
    }
    EXPECT_EQ(c.lastStrong, 1);
    EXPECT_EQ(c.destroyed, 0);
    EXPECT_EQ(weak.promote(), nullptr);  // onIncStrongAttempted refused
    weak.clear();
    EXPECT_EQ(c.lastWeak, 1);
    EXPECT_EQ(c.destroyed, 1);

    Counters r;
    wp<Tracked> revivable;
    {
        sp<Tracked> strong = sp<Tracked>::make(&r, true, true);
        revivable = strong;
    }
    // The promoted temporary dies at the end of this statement, so the strong count returns to
    // zero, yet the object stays because revivable still holds it.
    EXPECT_NE(revivable.promote(), nullptr);
    EXPECT_EQ(r.destroyed, 0);
    revivable.clear();
    EXPECT_EQ(r.destroyed, 1);
}

TEST(RefBaseTest, WeakReferenceMadeInDestructorIsSafe) {
    int destroyed = 0;
    { sp<MakesWeakInDestructor> s = sp<MakesWeakInDestructor>::make(&destroyed); }
    EXPECT_EQ(destroyed, 1);
    { wp<MakesWeakInDestructor> w(new MakesWeakInDestructor(&destroyed)); }
    // This second object was only ever weakly held, so the destructor is also exercised when
    // entered from the release of a weak reference.
    EXPECT_EQ(destroyed, 2);
}

TEST(RefBaseTest, WeakReferencesCompareByObject) {
    Counters c;
    sp<Tracked> a = sp<Tracked>::make(&c);
    sp<Tracked> b = sp<Tracked>::make(&c);
    wp<Tracked> wa1(a), wa2(a), wb(b);
    EXPECT_TRUE(wa1 == wa2);
    EXPECT_FALSE(wa1 == wb);
    EXPECT_TRUE(wp<Tracked>() == wp<Tracked>());
}

TEST(RefBaseTest, ConcurrentPromotionAndReleaseDestroyExactlyOnce) {
    for (int round = 0; round < 200; ++round) {
        Counters c;
        sp<Tracked> strong = sp<Tracked>::make(&c);
        wp<Tracked> weak = strong;
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                // Threads spin until all four exist, so their promotions overlap the release
                // below.
                while (!go.load()) {
                }
                for (int i = 0; i < 50; ++i) {
                    sp<Tracked> p = weak.promote();
                    // Once promotion fails the object cannot come back, so further tries are
                    // pointless.
                    if (p == nullptr) break;
                }
            });
        }
        go = true;
        // If a thread holds a promoted reference now, that thread destroys the object instead of
        // this one.
        strong.clear();
        // The counters are plain ints, so they may be read only after the joins.
        for (auto& t : threads) t.join();
        EXPECT_EQ(c.destroyed, 1);
        EXPECT_EQ(c.lastStrong, 1);
        EXPECT_EQ(weak.promote(), nullptr);
    }
}

}  // namespace
