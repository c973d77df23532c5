// The one-screen summary printed after the checks: each check's outcome, then what the calls took.
#include <gtest/gtest.h>

#include <cstdio>

#include "KitChecks.h"

namespace camres_testkit {
namespace {

// Gathers one row as each check ends and prints them all in OnTestProgramEnd, because the totals
// and the latency table are complete only then. Tests that a GoogleTest filter leaves out never
// reach OnTestEnd, so they have no row and enter no total.
class SummaryPrinter : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo& info) override {
        const ::testing::TestResult* r = info.result();
        Row row;
        row.name = std::string(info.test_suite_name()) + "." + info.name();
        if (r->Skipped()) {
            row.outcome = "not run";
            for (int i = 0; i < r->total_part_count(); ++i) {
                const std::string m = r->GetTestPartResult(i).message();
                // Each non-empty message replaces the one before, so the last wins, cut to its
                // first line to keep the row on one line.
                if (!m.empty()) row.note = m.substr(0, m.find('\n'));
            }
        } else {
            row.outcome = r->Failed() ? "FAILED" : "passed";
        }
        mRows.push_back(row);
    }

    void OnTestProgramEnd(const ::testing::UnitTest&) override {
        std::printf("\ncamres-testkit: %s\n", subject().describe().c_str());
        size_t passed = 0, failed = 0, notRun = 0;
        for (const Row& row : mRows) {
            std::printf("  %-8s %s%s%s\n", row.outcome.c_str(), row.name.c_str(), row.note.empty() ? "" : " — ",
                        row.note.c_str());
            // These strings must match the ones OnTestEnd stores: any other outcome is counted as
            // not run.
            if (row.outcome == "passed") ++passed;
            else if (row.outcome == "FAILED") ++failed;
            else ++notRun;
        }
        std::printf("  %zu passed, %zu failed, %zu not run\n", passed, failed, notRun);
        const std::vector<LatencyRow> lat = latencySummary();
        if (!lat.empty()) {
            std::printf("\n  %-30s %8s %12s %12s\n", "method", "calls", "median (us)", "p99 (us)");
            for (const LatencyRow& l : lat)
                std::printf("  %-30s %8zu %12.1f %12.1f\n", l.method.c_str(), l.calls, l.medianUs, l.p99Us);
        }
        std::fflush(stdout);
    }

    struct Row {
        std::string name, outcome, note;
    };
    std::vector<Row> mRows;
};

}  // namespace

// The guard keeps a second call from appending a second listener, which would print the summary
// twice. GoogleTest's listener list owns the appended printer and deletes it.
void installSummary() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    ::testing::UnitTest::GetInstance()->listeners().Append(new SummaryPrinter());
}

}  // namespace camres_testkit
