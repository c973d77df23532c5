// The stub object: what its construction hands its bases, its entry in the table of live
// stubs, its own ping and debug info, and the trace sections of its handlers.
#include <cutils/trace.h>
#include <gtest/gtest.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlTransportSupport.h>
#include <hwhost/Trace.h>

#include <cstdint>
#include <string>
#include <vector>

#include "StubFixture.h"
#include "TraceTestUtil.h"

namespace {

using ::android::wp;
using ::android::hardware::BHwBinder;
using ::android::hardware::gBnMap;
using ::android::hidl::base::V1_0::DebugInfo;
using ::android::hidl::base::V1_0::IBase;
using namespace camres_test;

// Checks what surrounds the stub's method calls: the values its constructor passes on, who owns
// the implementation, the shared table gBnMap, and the trace output. The object tests act on the
// stub directly, while the trace tests send requests through the fixture under a recorder. Both
// gBnMap and the trace tags are state of the whole process, so a test sets what it needs before it
// looks.
TEST(StubObjectTest, ConstructionHandsTheBasesTheIdentityAndSchedulingOfTheImplementation) {
    StubFixture f;
    EXPECT_EQ(f.stub->instrumentationPackage(), "vendor.velto.hardware.camera.camResource@1.0");
    EXPECT_EQ(f.stub->instrumentationInterface(), "IHwCameraResourceService");
    EXPECT_EQ(f.stub->getImpl(), sp<IBase>(f.impl));
    // The expected values are looked up for the same implementation rather than written as
    // numbers, so the test does not depend on which defaults apply.
    const auto prio = ::android::hardware::details::getMinSchedulerPolicy(f.impl);
    EXPECT_EQ(f.stub->getMinSchedulingPolicy(), prio.sched_policy);
    EXPECT_EQ(f.stub->getMinSchedulingPriority(), prio.sched_priority);
    EXPECT_EQ(f.stub->isRequestingSid(), ::android::hardware::details::getRequestingSid(f.impl));
}

TEST(StubObjectTest, DestroyedStubReleasesItsImplementation) {
    StubFixture f;
    wp<RecordingService> weakImpl = f.impl;
    // Drops the fixture's strong reference, which leaves the stub's as the one that keeps the
    // object alive.
    f.impl.clear();
    // The strong pointer from promote() is a temporary that ends with this statement, so it cannot
    // keep the implementation alive for the second check.
    EXPECT_NE(weakImpl.promote(), nullptr) << "the stub must hold its implementation";
    f.stub.clear();
    EXPECT_EQ(weakImpl.promote(), nullptr);
}

TEST(StubObjectTest, DestroyedStubLeavesTheLiveTableOnlyWhenTheEntryIsItsOwn) {
    sp<RecordingService> impl = new RecordingService();
    const IBase* key = impl.get();
    {
        sp<BnHwHwCameraResourceService> stub = new BnHwHwCameraResourceService(impl);
        // The table holds a weak pointer, so this entry does not extend the stub's life: the
        // closing brace destroys it while impl, and with it the key, lives on.
        gBnMap.set(key, wp<BHwBinder>(stub.get()));
    }
    EXPECT_FALSE(gBnMap.contains(key)) << "its own entry stayed behind";

    sp<BnHwHwCameraResourceService> current = new BnHwHwCameraResourceService(impl);
    gBnMap.set(key, wp<BHwBinder>(current.get()));
    { sp<BnHwHwCameraResourceService> stale = new BnHwHwCameraResourceService(impl); }
    // Both stubs share one implementation and so one key; a destructor that erased by key alone
    // would have removed this entry.
    EXPECT_EQ(gBnMap.get(key), wp<BHwBinder>(current.get())) << "another stub's entry was removed";

    gBnMap.erase(key);
    // Taken after the erase, so the comparison below covers a destructor that finds no entry at
    // all.
    const size_t before = gBnMap.size();
    { sp<BnHwHwCameraResourceService> unlisted = new BnHwHwCameraResourceService(impl); }
    EXPECT_EQ(gBnMap.size(), before);
    EXPECT_FALSE(gBnMap.contains(key));
}

TEST(StubObjectTest, PingAndDebugInfo) {
    StubFixture f;
    EXPECT_TRUE(f.stub->ping().isOk());
    DebugInfo info;
    int calls = 0;
    EXPECT_TRUE(f.stub
                    ->getDebugInfo([&](const DebugInfo& i) {
                        ++calls;
                        info = i;
                    })
                    .isOk());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(info.pid, ::android::hardware::getPidIfSharable());
    const uint64_t self = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(f.stub.get()));
    // The address is expected only on a debuggable build; elsewhere the field must be 0.
    EXPECT_EQ(info.ptr, ::android::hardware::debuggable() ? self : 0u);
    EXPECT_EQ(info.arch, DebugInfo::Architecture::IS_64BIT);
    EXPECT_TRUE(f.impl->calls().empty()) << "the stub's own ping must not reach the implementation";
}


using camres_test::sections;
using camres_test::TraceTags;

// Indexed by transaction code. Codes start at 1, so slot 0 is a filler, and the order must follow
// the codes.
const char* const kMethods[] = {"",
                                "isCopybitSupportedOutFormat",
                                "getCopybitDefaultOutFormat",
                                "getCopybitOutUsage",
                                "jpegencode",
                                "copybit",
                                "jpegOpenClient",
                                "jpegCloseClient"};

// Code 4 gives "B HIDL::IHwCameraResourceService::jpegencode::server".
std::string serverSection(uint32_t code) {
    return std::string("B HIDL::IHwCameraResourceService::") + kMethods[code] + "::server";
}

TEST(StubTraceTest, EachHandlerOpensAndClosesItsServerSectionAlsoWhenTheResultWriteFails) {
    TraceTags tags(ATRACE_TAG_HAL);
    // Zero leaves the reply unlimited in serve(); 4 bytes are too few for a status and a result.
    for (size_t limit : {size_t{0}, size_t{4}}) {
        for (uint32_t code = 1; code <= 7; ++code) {
            SCOPED_TRACE("code " + std::to_string(code) + " limit " + std::to_string(limit));
            StubFixture f;
            Request request(code);
            ::hwhost::TraceRecorder recorder;
            f.serve(code, request.parcel, 0, limit);
            EXPECT_EQ(sections(recorder), (std::vector<std::string>{serverSection(code), "E"}));
        }
    }
}

TEST(StubTraceTest, FailedChecksOpenNoSection) {
    TraceTags tags(ATRACE_TAG_HAL);
    for (uint32_t code = 1; code <= 7; ++code) {
        StubFixture f;
        // The arguments are complete and only the interface token is another interface's, so the
        // token check alone can turn the request away.
        Request request(code, "android.hidl.base@1.0::IBase");
        ::hwhost::TraceRecorder recorder;
        f.serve(code, request.parcel);
        EXPECT_TRUE(recorder.events().empty()) << code;
    }
}

TEST(StubTraceTest, TagIsTestedAnewAtTheEnd) {
    for (bool onAtStart : {true, false}) {
        for (uint32_t code = 1; code <= 7; ++code) {
            SCOPED_TRACE("code " + std::to_string(code) +
                         (onAtStart ? " turned off" : " turned on"));
            // Set again on each pass, because the hook below flipped the tags during the one
            // before.
            TraceTags tags(onAtStart ? ATRACE_TAG_HAL : 0);
            StubFixture f;
            // Flips the tag while the handler is inside the implementation, between the section's
            // begin and its end.
            f.impl->duringCall = [&] { ::hwhost::setTraceTags(onAtStart ? 0 : ATRACE_TAG_HAL); };
            Request request(code);
            ::hwhost::TraceRecorder recorder;
            const Served served = f.serve(code, request.parcel);
            EXPECT_EQ(served.status, OK);
            // The begin and the end each follow the tag at their own moment: turning it off leaves
            // a lone begin, turning it on a lone "E".
            EXPECT_EQ(sections(recorder), onAtStart ? std::vector<std::string>{serverSection(code)}
                                                    : std::vector<std::string>{"E"});
        }
    }
}

}  // namespace
