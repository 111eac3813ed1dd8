// The perf family over the dispatcher: validation before the monitor, the missing monitor,
// summaries, captures, slow frames and the timeline export that is never available.
#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "app/TCPServerContext.h"
#include "perf/FrameMonitor.h"
#include "tcp/PerfCommands.h"

using namespace pexon::tcp;
using nlohmann::json;

namespace {

// Both are in nanoseconds, the unit of FrameSample's begin_ns and end_ns.
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kSecond = 1'000'000'000;

// Discards window reports so the Monitor can run without any report output.
class NoReports : public pexon::perf::WindowReporter {
 public:
  void Begin(std::uint64_t) override {}
  void Closed(const pexon::perf::WindowRecord&) override {}
};

struct Fixture {
  // The monitor's clock reads now, so each test sets time by hand. Without a monitor,
  // context.perfMonitor is left as constructed and the handlers report "perf monitor unavailable".
  explicit Fixture(bool withMonitor = true) {
    if (withMonitor) {
      monitor = std::make_unique<pexon::perf::Monitor>(std::make_unique<NoReports>(), "/nowhere",
                                                       [this] { return now.load(); });
      context.perfMonitor = monitor.get();
    }
    context.authToken = "secret";
    scope = ServerScope{&context, &running};
    AddPerfCommands(table, scope);
  }

  json Run(json request) {
    request["auth_token"] = "secret";
    const auto reply = DispatchCommand(table, scope, request.dump(), -1, {});
    return reply ? json::parse(*reply) : json();
  }

  // end_ns is begin + work. Every frame is marked Skipped, which is why skipped_frames equals
  // frames in the summary.
  void Frame(std::uint64_t id, std::int64_t begin, std::int64_t work) {
    pexon::perf::FrameSample f;
    f.frame_id = id;
    f.begin_ns = begin;
    f.end_ns = begin + work;
    f.target_fps = 30.0;
    f.kind = pexon::perf::FrameKind::Skipped;
    monitor->OnFrame(f);
  }

  // Starting at 500 s puts frames stamped at 499 s inside a 2000 ms window.
  std::atomic<std::int64_t> now{500 * kSecond};
  std::unique_ptr<pexon::perf::Monitor> monitor;
  TCPServerContext context;
  std::atomic<bool> running{true};
  ServerScope scope;
  CommandTable table;
};

// Also asserts that the reply failed, so each caller checks both at once.
std::string ErrorOf(const json& reply) {
  EXPECT_EQ(reply.value("success", true), false) << reply.dump();
  return reply.value("error", "");
}

}  // namespace

TEST(PerfCommands, RegisteredBehindTheToken) {
  Fixture f;
  for (const char* name : {"PERF_SUMMARY", "PERF_CAPTURE_START", "PERF_CAPTURE_STOP", "PERF_SLOW_FRAMES",
                           "PERF_TIMELINE_EXPORT"}) {
    ASSERT_EQ(f.table.count(name), 1u) << name;
    EXPECT_EQ(f.table.at(name).gate, CommandGate::Token) << name;
  }
}

// Every case gives the same error with and without a monitor, so validation runs first. A float
// 1000.0, a string, a missing key, a bool and a value past int64 are all refused. A valid export
// window still yields timeline_unavailable.
TEST(PerfCommands, IntegerFieldsAreValidatedBeforeTheMonitor) {
  const std::string summaryText = "window_ms must be an integer from 1000 to 120000";
  const std::string limitText = "limit must be an integer from 1 to 64";
  const std::string exportText = "window_ms must be an integer from 1000 to 60000";
  struct Case {
    json request;
    std::string error;
  };
  const Case cases[] = {
      {{{"action", "PERF_SUMMARY"}, {"window_ms", 999}}, summaryText},
      {{{"action", "PERF_SUMMARY"}, {"window_ms", 120001}}, summaryText},
      {{{"action", "PERF_SUMMARY"}, {"window_ms", 1000.0}}, summaryText},
      {{{"action", "PERF_SUMMARY"}, {"window_ms", "1000"}}, summaryText},
      {{{"action", "PERF_SUMMARY"}}, summaryText},
      {{{"action", "PERF_SUMMARY"}, {"window_ms", 18446744073709551615ull}}, summaryText},
      {{{"action", "PERF_SLOW_FRAMES"}, {"limit", 0}}, limitText},
      {{{"action", "PERF_SLOW_FRAMES"}, {"limit", 65}}, limitText},
      {{{"action", "PERF_SLOW_FRAMES"}, {"limit", true}}, limitText},
      {{{"action", "PERF_TIMELINE_EXPORT"}, {"window_ms", 70000}}, exportText},
      {{{"action", "PERF_TIMELINE_EXPORT"}, {"window_ms", 5000}}, "timeline_unavailable"},
      {{{"action", "PERF_CAPTURE_STOP"}}, "capture_id must be a non-empty string"},
      {{{"action", "PERF_CAPTURE_STOP"}, {"capture_id", ""}}, "capture_id must be a non-empty string"},
      {{{"action", "PERF_CAPTURE_STOP"}, {"capture_id", 1}}, "capture_id must be a non-empty string"},
  };
  for (const bool withMonitor : {true, false}) {
    Fixture f(withMonitor);
    for (const auto& c : cases) EXPECT_EQ(ErrorOf(f.Run(c.request)), c.error) << c.request.dump();
  }
}

TEST(PerfCommands, WithoutAMonitor) {
  Fixture f(false);
  for (const json& request : {json{{"action", "PERF_CAPTURE_START"}},
                              json{{"action", "PERF_SUMMARY"}, {"window_ms", 1000}},
                              json{{"action", "PERF_CAPTURE_STOP"}, {"capture_id", "cap-1"}},
                              json{{"action", "PERF_SLOW_FRAMES"}, {"limit", 5}}}) {
    EXPECT_EQ(ErrorOf(f.Run(request)), "perf monitor unavailable") << request.dump();
  }
}

// Frames at 499 s and 499.5 s, with now at 500 s. duration_ms 1000 runs from the first frame's
// begin to now, and the reply holds only success and summary.
TEST(PerfCommands, SummaryOfRecentFrames) {
  Fixture f;
  f.Frame(1, 499 * kSecond, 2 * kMs);
  f.Frame(2, 499 * kSecond + 500 * kMs, 2 * kMs);
  const json reply = f.Run({{"action", "PERF_SUMMARY"}, {"window_ms", 2000}});
  ASSERT_TRUE(reply.value("success", false)) << reply.dump();
  EXPECT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply.at("summary").at("frames"), 2);
  EXPECT_EQ(reply.at("summary").at("skipped_frames"), 2);
  EXPECT_EQ(reply.at("summary").at("duration_ms"), 1000.0);
}

// Ids count up from cap-1. cap-1 starts at now=500 s and stops at 501 s, which gives duration_ms
// 1000.
TEST(PerfCommands, CapturesByTheirIds) {
  Fixture f;
  const json first = f.Run({{"action", "PERF_CAPTURE_START"}});
  EXPECT_EQ(first, json({{"success", true}, {"capture_id", "cap-1"}}));
  EXPECT_EQ(f.Run({{"action", "PERF_CAPTURE_START"}}).at("capture_id"), "cap-2");

  f.Frame(1, 500 * kSecond, 2 * kMs);
  f.now = 501 * kSecond;
  const json stopped = f.Run({{"action", "PERF_CAPTURE_STOP"}, {"capture_id", "cap-1"}});
  ASSERT_TRUE(stopped.value("success", false)) << stopped.dump();
  EXPECT_EQ(stopped.at("summary").at("frames"), 1);
  EXPECT_EQ(stopped.at("summary").at("duration_ms"), 1000.0);

  // A capture can be stopped only once, and cap-9 was never started.
  EXPECT_EQ(ErrorOf(f.Run({{"action", "PERF_CAPTURE_STOP"}, {"capture_id", "cap-1"}})), "unknown_capture");
  EXPECT_EQ(ErrorOf(f.Run({{"action", "PERF_CAPTURE_STOP"}, {"capture_id", "cap-9"}})), "unknown_capture");
}

TEST(PerfCommands, SlowFramesNewestFirst) {
  Fixture f;
  // Frames 1 and 3 are reported, newest first.
  f.Frame(1, 500 * kSecond, 50 * kMs);
  f.Frame(2, 500 * kSecond + 100 * kMs, 5 * kMs);  // not slow
  f.Frame(3, 500 * kSecond + 200 * kMs, 60 * kMs);
  f.now = 500 * kSecond + 300 * kMs;
  const json reply = f.Run({{"action", "PERF_SLOW_FRAMES"}, {"limit", 64}});
  ASSERT_TRUE(reply.value("success", false)) << reply.dump();
  ASSERT_EQ(reply.at("frames").size(), 2u);
  EXPECT_EQ(reply.at("frames")[0].at("frame_id"), 3);
  // Now is 500.3 s and frame 3 ends at 500.2 + 0.06 = 500.26 s, so its age is 40 ms, measured from
  // the frame's end.
  EXPECT_EQ(reply.at("frames")[0].at("age_ms"), 40.0);
  EXPECT_EQ(reply.at("frames")[1].at("frame_id"), 1);
  EXPECT_EQ(f.Run({{"action", "PERF_SLOW_FRAMES"}, {"limit", 1}}).at("frames").size(), 1u);
}
