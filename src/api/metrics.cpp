/*
 * Keeps request and device call counts in memory and writes them, together with gauges the caller
 * supplies, as Prometheus text. The wrapper from countRequests records each answer once the inner
 * handler has returned, and device calls come in through countDeviceCall. Both change the maps and
 * histogram fields under one mutex, which render also takes while it reads them. The gauges need
 * no lock, as they arrive as the caller's own values.
 */
#include "api/metrics.hpp"

#include <charconv>
#include <chrono>

#include "api/routes.hpp"

namespace tsb::api {
namespace {

// The shortest text that reads back to the same value; Prometheus reads Go's float syntax.
std::string number(double v) {
  // The shortest form of a double fits well within 64 characters, so the NaN fallback is only a
  // guard. 0.005 becomes "0.005" and 1.0 becomes "1".
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string("NaN");
}

// Goes before the samples of its metric, which must stay together as one group. The help text is
// written unescaped, so it must hold no line feed or backslash.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// Labels arrive ready made, as name="value" pairs joined by commas with the values already
// escaped. An empty string leaves out the braces.
void sample(std::string& out, std::string_view name, std::string_view labels, std::string_view value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(value).append("\n");
}

std::string label(std::string_view name, std::string_view value) {
  return std::string(name) + "=\"" + escapeLabelValue(value) + "\"";
}

}  // namespace

// Each input character is handled once, so a backslash added here is not escaped again: a"b
// becomes a\"b.
std::string escapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void Metrics::countRequest(std::string_view route, unsigned status) {
  std::lock_guard lock(mu_);
  ++requests_[{std::string(route), status}];
}

void Metrics::countDeviceCall(std::string_view exportLabel, std::string_view code, double seconds) {
  std::lock_guard lock(mu_);
  std::pair<std::string, std::string> key{std::string(exportLabel), std::string(code)};
  // A pair already in the map keeps its own series even when the map is full. With 500 pairs
  // stored, a new one is counted as "(other)", which becomes entry 501, and later new pairs join
  // it.
  if (!deviceCalls_.contains(key) && deviceCalls_.size() >= kMaxDeviceCallSeries) key = {"(other)", "(other)"};
  ++deviceCalls_[key];
  // Only the first bucket that is wide enough goes up: 0.03 s lands in the one for 0.05. A call of
  // more than 60 s fits none and shows only in durationCount_ and durationSum_.
  for (std::size_t i = 0; i < kDurationBuckets.size(); ++i) {
    if (seconds <= kDurationBuckets[i]) {
      ++bucketCounts_[i];
      break;
    }
  }
  ++durationCount_;
  durationSum_ += seconds;
}

std::string Metrics::render(const Gauges& gauges) const {
  std::string out;
  {
    // One lock across all the counters keeps the histogram's buckets, sum and count in step with
    // each other. It ends before the gauges, so counting threads do not wait for those.
    std::lock_guard lock(mu_);
    family(out, "tsb_http_requests_total", "counter", "HTTP requests answered, by route pattern and status code.");
    for (const auto& [key, count] : requests_) {
      sample(out, "tsb_http_requests_total",
             label("route", key.first) + "," + label("code", std::to_string(key.second)), std::to_string(count));
    }
    family(out, "tsb_device_calls_total", "counter",
           "Device requests handed to the bridge, by export and return code.");
    for (const auto& [key, count] : deviceCalls_) {
      sample(out, "tsb_device_calls_total", label("export", key.first) + "," + label("code", key.second),
             std::to_string(count));
    }
    family(out, "tsb_device_call_duration_seconds", "histogram",
           "Time from handing a device request to the bridge to its result, queue wait included.");
    // Prometheus buckets include all the smaller ones, hence the running sum: stored counts of 2,
    // 0 and 1 are written as 2, 2 and 3.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kDurationBuckets.size(); ++i) {
      cumulative += bucketCounts_[i];
      sample(out, "tsb_device_call_duration_seconds_bucket", label("le", number(kDurationBuckets[i])),
             std::to_string(cumulative));
    }
    // The total rather than the running sum, so calls beyond the last bound are included and the
    // value equals the _count sample.
    sample(out, "tsb_device_call_duration_seconds_bucket", label("le", "+Inf"), std::to_string(durationCount_));
    sample(out, "tsb_device_call_duration_seconds_sum", "", number(durationSum_));
    sample(out, "tsb_device_call_duration_seconds_count", "", std::to_string(durationCount_));
  }

  const device::DllBridge::QueueSnapshot queue = gauges.queue.value_or(device::DllBridge::QueueSnapshot{});
  family(out, "tsb_device_busy", "gauge", "1 while the device worker runs a call, else 0.");
  sample(out, "tsb_device_busy", "", queue.busy ? "1" : "0");
  family(out, "tsb_device_queue_waiting", "gauge", "Device calls waiting for the worker.");
  sample(out, "tsb_device_queue_waiting", "", std::to_string(queue.waiting));
  family(out, "tsb_device_queue_oldest_wait_seconds", "gauge", "How long the oldest waiting device call has waited.");
  // A gauge needs a number, so no waiting call reads as 0 here, where /api/queue answers null.
  const double oldest =
      queue.oldestWaitingSince
          ? std::chrono::duration<double>(std::chrono::steady_clock::now() - *queue.oldestWaitingSince).count()
          : 0.0;
  sample(out, "tsb_device_queue_oldest_wait_seconds", "", number(oldest));
  family(out, "tsb_live_log_clients", "gauge", "Clients connected to the live log stream.");
  sample(out, "tsb_live_log_clients", "", std::to_string(gauges.liveLogClients));
  family(out, "tsb_uptime_seconds", "gauge", "Seconds since the bridge started.");
  sample(out, "tsb_uptime_seconds", "", number(gauges.uptimeSeconds));
  family(out, "tsb_build_info", "gauge", "Always 1; the version of the running bridge is its label.");
  sample(out, "tsb_build_info", label("version", gauges.version), "1");
  return out;
}

// The returned handler holds metrics by reference, so the Metrics object must outlive it. The
// status is read after next returns, since only then is it settled; if next throws, nothing is
// counted.
Handler countRequests(Metrics& metrics, Handler next) {
  return [&metrics, next = std::move(next)](Exchange& ex) {
    next(ex);
    metrics.countRequest(routeLabel(ex.target.path), ex.res.result_int());
  };
}

void handleMetrics(const Request&, Response& res, const Metrics& metrics, const Metrics::Gauges& gauges) {
  res.result(bhttp::status::ok);
  res.set(bhttp::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
  res.body() = metrics.render(gauges);
}

}  // namespace tsb::api
