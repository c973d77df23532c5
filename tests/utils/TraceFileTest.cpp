// The JSON trace file back end: one trace-event line per begin and end, names escaped.
#include <cutils/trace.h>
#include <hwhost/Trace.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Emits one section and reads the trace file back while the process is still running, so the
// events must already be on disk after the end call. HWBINDER_TRACE_FILE has to be set before the
// test starts.
TEST(TraceFileTest, SectionsGoToTheJsonFileInTraceEventFormat) {
    const char* path = getenv("HWBINDER_TRACE_FILE");
    ASSERT_NE(path, nullptr);
    atrace_begin_body("HIDL::I\"quoted\"::copybit::client");
    atrace_end_body();

    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    // Searching backwards from position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(text.rfind("[\n", 0), 0u) << text;
    EXPECT_NE(text.find("{\"ph\":\"B\",\"ts\":"), std::string::npos) << text;
    EXPECT_NE(text.find(",\"name\":\"HIDL::I\\\"quoted\\\"::copybit::client\"}"), std::string::npos) << text;
    EXPECT_NE(text.find("{\"ph\":\"E\",\"ts\":"), std::string::npos) << text;
    EXPECT_NE(text.find("\"pid\":" + std::to_string(getpid())), std::string::npos) << text;
}

}  // namespace
