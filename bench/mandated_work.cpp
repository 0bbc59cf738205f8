// The "mandated-work" reference: a device request costs here exactly what any bridge must spend on it and
// nothing more. The body is read once with the bridge's own JSON reader, the call is handed to one worker
// thread and waited for, four log lines are each appended to the session file (opened and closed for that
// line) and written to standard output, and a JSON answer is written with the bridge's own writer. Any other
// request (GET /api/status in the benchmark) is answered with a small JSON object and no further work.
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "beast_server.hpp"
#include "json/json.hpp"

namespace {

// One thread runs every call, in arrival order, as the register's library demands.
class Worker {
 public:
  Worker() : thread_([this] { run(); }) {}

  template <class F>
  auto call(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      queue_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> item;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      item();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::thread thread_;
};

class SessionLog {
 public:
  explicit SessionLog(std::string path) : path_(std::move(path)) {}

  // "[2026-05-09 14:22:33.123] [INF] message" to the file, "[INF] message" to standard output.
  void info(const std::string& message) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    localtime_r(&ts.tv_sec, &tm);
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ts.tv_nsec / 1000000));
    const std::string line = "[" + std::string(stamp) + "] [INF] " + message + "\n";
    {
      std::lock_guard lock(mu_);
      const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) {
        writeAll(fd, line);
        ::close(fd);
      }
    }
    writeAll(STDOUT_FILENO, "[INF] " + message + "\n");
  }

 private:
  static void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  std::mutex mu_;
  const std::string path_;
};

std::string memberText(const tsb::json::RawMembers& members, std::string_view name) {
  auto it = members.find(name);
  if (it == members.end()) return {};
  return tsb::json::decodeString(it->second).value_or(std::string());
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint16_t port = bench::portArgument(argc, argv, "mandated_work PORT SESSION_LOG");
  if (argc < 3) return 2;
  SessionLog log(argv[2]);
  Worker worker;
  std::uint64_t counter = 0;

  return bench::serve(port, [&](const bench::Request& req, bench::Response& res, std::function<void()>& afterWrite) {
    namespace json = tsb::json;
    res.set(bench::bhttp::field::content_type, "application/json");
    if (req.method() != bench::bhttp::verb::post) {
      json::Value v = json::Value::object();
      v["healthy"] = true;
      v["dllLoaded"] = true;
      res.body() = json::write(v);
      return;
    }
    auto read = json::parseObjectWithValue(req.body());
    if (!read) {
      res.result(bench::bhttp::status::bad_request);
      res.body() = R"({"success":false,"error":"Invalid JSON"})";
      return;
    }
    const std::string exportName = memberText(read->members, "export");
    const std::string signature = memberText(read->members, "signature");
    const std::string label = exportName + " [" + signature + "]";
    char id[24];
    std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(__atomic_add_fetch(&counter, 1, 0)));
    const std::string requestId = id;

    log.info("[req=" + requestId + "] >> " + label + " (" + std::to_string(req.body().size()) + " bytes)");
    const std::uint32_t code = worker.call([] { return std::uint32_t{0}; });
    log.info("[req=" + requestId + "] << " + label + " = 0x00000000 (0ms) success=true");
    log.info("<< " + label + " = 0x00000000 (0ms)");
    afterWrite = [&log, label, requestId] {
      log.info("bridge TrackedHTrx = 0x0000000000000000 (after " + label + ") [req=" + requestId + "]");
    };

    json::Value v = json::Value::object();
    v["elapsed_ms"] = std::int64_t{0};
    v["export"] = exportName;
    v["signature"] = signature;
    v["requestId"] = requestId;
    v["hTrxBefore"] = "0x0000000000000000";
    v["hTrxAfter"] = "0x0000000000000000";
    v["success"] = code == 0;
    v["returnCode"] = "0x00000000";
    v["result"] = json::Value(nullptr);
    res.body() = json::write(v);
  });
}
