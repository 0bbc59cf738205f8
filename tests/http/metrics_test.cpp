// The scrape text: counters by route and by export, the duration histogram, the gauges, and the bounds on
// label values that come from callers.
#include "api/metrics.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/routes.hpp"

namespace tsb::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The inputs use raw strings, so a\b"c holds one backslash and one quote, and each gains a
// backslash. A line feed becomes two characters, a backslash and an n, because a real one would
// end the sample line.
TEST(Metrics, LabelValuesAreEscaped) {
  EXPECT_EQ(escapeLabelValue(R"(a\b"c)"), R"(a\\b\"c)");
  EXPECT_EQ(escapeLabelValue("line\nbreak"), "line\\nbreak");
  EXPECT_EQ(escapeLabelValue("FP3_Close"), "FP3_Close");
}

// Labels come from a fixed set, so callers can't create new series by inventing paths. A call key
// folds into {key} and a web file into its folder, while an unknown file under /sdk/ and anything
// below an exact route become "other".
TEST(Metrics, RoutesAreCountedByPatternNeverByThePathSent) {
  const std::pair<const char*, const char*> cases[] = {
      {"/api/status", "/api/status"},
      {"/api/device/request", "/api/device/request"},
      {"/api/queue", "/api/queue"},
      {"/metrics", "/metrics"},
      {"/ws/logs", "/ws/logs"},
      {"/api/openapi.json", "/api/openapi.json"},
      {"/sdk/bridge.mjs", "/sdk/bridge.mjs"},
      {"/sdk/other.mjs", "other"},
      {"/", "/"},
      {"/api/calls/0f3a-key", "/api/calls/{key}"},
      {"/web/app.js", "/web/"},
      {"/api/status/x", "other"},
      {"/anything/a\"b", "other"},
  };
  for (const auto& [path, route] : cases) EXPECT_EQ(routeLabel(path), route) << path;
}

TEST(Metrics, RenderWritesCountersHistogramAndGauges) {
  Metrics m;
  m.countRequest("/api/status", 200);
  m.countRequest("/api/status", 200);
  m.countRequest("other", 404);
  // 0.00390625 is 1/256, and 0.25 and 100 are exact in binary too, so the sum prints as
  // 100.25390625 with no rounding error. 0.25 also lies exactly on a bucket bound.
  m.countDeviceCall("FP3_Echo", "0x00000000", 0.00390625);
  m.countDeviceCall("FP3_Echo", "0x00000000", 0.25);
  m.countDeviceCall("(unknown)", "not_found", 100);

  Metrics::Gauges g;
  g.uptimeSeconds = 12.5;
  g.liveLogClients = 2;
  g.version = "2026.05.09";
  // The oldest wait is left at its default, which is why its gauge is expected as 0 below.
  device::DllBridge::QueueSnapshot q;
  q.busy = true;
  q.waiting = 3;
  g.queue = q;
  const std::string text = m.render(g);

  EXPECT_THAT(text, HasSubstr("# TYPE tsb_http_requests_total counter\n"));
  EXPECT_THAT(text, HasSubstr("tsb_http_requests_total{route=\"/api/status\",code=\"200\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("tsb_http_requests_total{route=\"other\",code=\"404\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("tsb_device_calls_total{export=\"FP3_Echo\",code=\"0x00000000\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("tsb_device_calls_total{export=\"(unknown)\",code=\"not_found\"} 1\n"));
  // Buckets are cumulative and hold their bound; the 100 s call only reaches +Inf.
  EXPECT_THAT(text, HasSubstr("tsb_device_call_duration_seconds_bucket{le=\"0.005\"} 1\n"));
  // Still 1, because 0.25 s lies above this bound; the next line counts both calls.
  EXPECT_THAT(text, HasSubstr("tsb_device_call_duration_seconds_bucket{le=\"0.1\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("tsb_device_call_duration_seconds_bucket{le=\"0.25\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("tsb_device_call_duration_seconds_bucket{le=\"60\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("tsb_device_call_duration_seconds_bucket{le=\"+Inf\"} 3\n"));
  EXPECT_THAT(text, HasSubstr("tsb_device_call_duration_seconds_count 3\n"));
  EXPECT_THAT(text, HasSubstr("tsb_device_call_duration_seconds_sum 100.25390625\n"));
  EXPECT_THAT(text, HasSubstr("tsb_device_busy 1\n"));
  EXPECT_THAT(text, HasSubstr("tsb_device_queue_waiting 3\n"));
  EXPECT_THAT(text, HasSubstr("tsb_device_queue_oldest_wait_seconds 0\n"));
  EXPECT_THAT(text, HasSubstr("tsb_live_log_clients 2\n"));
  EXPECT_THAT(text, HasSubstr("tsb_uptime_seconds 12.5\n"));
  EXPECT_THAT(text, HasSubstr("tsb_build_info{version=\"2026.05.09\"} 1\n"));
  // The Prometheus text format requires the last line to end in a line feed.
  EXPECT_TRUE(text.ends_with("\n"));
}

TEST(Metrics, DistinctDeviceSeriesAreCapped) {
  Metrics m;
  // The codes run from 0x0 upwards. The first kMaxDeviceCallSeries of them get series of their
  // own, and the 50 after that are added up under "(other)".
  for (std::size_t i = 0; i < kMaxDeviceCallSeries + 50; ++i) {
    m.countDeviceCall("FP3_Echo", "0x" + std::to_string(i), 0.01);
  }
  m.countDeviceCall("FP3_Echo", "0x0", 0.01);  // an existing series still counts under its own labels
  const std::string text = m.render({});
  EXPECT_THAT(text, HasSubstr("tsb_device_calls_total{export=\"FP3_Echo\",code=\"0x0\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("tsb_device_calls_total{export=\"(other)\",code=\"(other)\"} 50\n"));
  // Numbering starts at 0, so the first code past the cap carries the cap's own number. The
  // closing quote in the search keeps a longer number with the same leading digits from matching.
  EXPECT_THAT(text, Not(HasSubstr("code=\"0x" + std::to_string(kMaxDeviceCallSeries) + "\"")));
}

}  // namespace
}  // namespace tsb::api
