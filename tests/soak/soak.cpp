// The soak driver: sends a long seeded mix of requests to a running bridge over several connections at once,
// with live log clients coming and going, and then checks that every request got exactly one right answer,
// that the journal and the session log account for every device call, that memory stayed flat, and that
// the bridge's threads and descriptors went back to idle once the clients had gone. scripts/soak starts the
// bridge and runs this.
//
// Usage: soak --port P --pid PID --dir BRIDGE_FOLDER [--requests N] [--seed S] [--connections C]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client.hpp"
#include "mix.hpp"
#include "session_log.hpp"

namespace tsb::soak {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// parseOptions() fills these. Port, pid and dir have no usable default, so the program refuses to
// start without them. The request count given here only shapes the plan; progress marks and checks
// work from the total that Soak sums from the plan itself.
struct Options {
  std::uint16_t port = 0;
  int pid = 0;
  fs::path dir;
  std::uint64_t requests = 1'000'000;
  std::uint64_t seed = 1;
  std::size_t connections = 16;
};

// A keep-alive connection is dropped and opened again after this many steps, give or take, so that
// connection threads come and go on that path too.
constexpr std::uint64_t kRecycleMin = 200, kRecycleSpread = 1800;
// One live log visit per this many requests, by two visitors taking turns, so two visits may overlap.
constexpr std::uint64_t kRequestsPerVisit = 1000;
constexpr std::size_t kVisitors = 2;
constexpr std::size_t kMaxVisitEntries = 32;
// Memory is sampled at every twentieth of the run; its growth is measured from the 10 % sample on, and no
// earlier than 50 000 requests: the simulator lives in the bridge's process and keeps its last 10 000 calls
// and 1 000 fiscal records, which fill within the first 30 000 requests or so. A shorter run shows its
// samples but does not judge them.
constexpr std::size_t kSamples = 20;
// An index into the samples, not a count: index 0 is the baseline taken after the warm-up and each
// later index stands for 5 % of the run, so 2 is the 10 % sample.
constexpr std::size_t kGrowthFromSample = 2;
constexpr std::uint64_t kGrowthFromRequests = 50'000;
// RSS may grow by this much from there to the end of the run. Once everything bounded has filled, a steady
// process still moves by a megabyte or two as the allocator's per-thread arenas take and give back memory
// under 16 connections; a leak of 16 bytes per request moves a run of 10^6 requests by 14 MB, about a fifth
// of the whole process.
constexpr double kMaxGrowth = 0.10;
// No answer at all for this long is a stall: the run stops there and fails.
constexpr auto kStallLimit = std::chrono::seconds(120);
constexpr auto kSettleLimit = std::chrono::seconds(30);
constexpr std::size_t kMaxProblemSamples = 10;

// ---- the bridge's process, read from /proc ----

struct ProcSample {
  std::uint64_t requests = 0;
  double seconds = 0;
  long rssKb = -1;
  long threads = -1;
  long fds = -1;
};

long countEntries(const fs::path& dir) {
  std::error_code ec;
  long n = 0;
  // The error_code forms keep a process that exits, or a folder that may not be read, from
  // throwing out of the scan. An error at the start or halfway gives -1 rather than a partial
  // count.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return ec ? -1 : n;
}

ProcSample sampleProcess(int pid) {
  ProcSample s;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::ifstream status(proc / "status");
  std::string line;
  while (std::getline(status, line)) {
    // Offset 6 is the length of "VmRSS:". strtol skips the blanks before the number and stops at
    // the unit behind it, so the result is in kB as the kernel prints it.
    if (line.starts_with("VmRSS:")) s.rssKb = std::strtol(line.c_str() + 6, nullptr, 10);
  }
  s.threads = countEntries(proc / "task");
  s.fds = countEntries(proc / "fd");
  return s;
}

// ---- what the clients saw ----

struct KindCounts {
  std::uint64_t sent = 0, answered = 0, expected = 0, wrong = 0, lost = 0, doubled = 0;
};

// A journal entry as the diagnose route showed it.
struct JournalSeen {
  std::uint64_t id = 0;
  std::optional<Kind> kind;
  bool ok = false;  // "success" true and "returnCode" 0x00000000
  bool idValid = false;
};

// Each lane writes to a tally of its own, so counting takes no lock. The tallies are merged after
// the lanes have been joined.
struct Tally {
  std::array<KindCounts, kKindCount> kinds{};
  std::uint64_t doubledOnClose = 0;  // bytes after the last answer of a connection
  std::vector<AnsweredCall> calls;
  std::vector<JournalSeen> journal;
  std::uint64_t diagnoseAnswers = 0;

  void merge(Tally& other) {
    for (std::size_t i = 0; i < kKindCount; ++i) {
      KindCounts& a = kinds[i];
      const KindCounts& b = other.kinds[i];
      a.sent += b.sent, a.answered += b.answered, a.expected += b.expected, a.wrong += b.wrong, a.lost += b.lost,
          a.doubled += b.doubled;
    }
    doubledOnClose += other.doubledOnClose;
    calls.insert(calls.end(), other.calls.begin(), other.calls.end());
    journal.insert(journal.end(), other.journal.begin(), other.journal.end());
    diagnoseAnswers += other.diagnoseAnswers;
  }
};

// Shared by the lanes and the visitors, hence the lock. Only the first ten texts are kept, so a
// run in which everything fails doesn't pile up memory; the full numbers are in the tallies.
// samples() hands out a copy, so callers can print without holding the lock.
class Problems {
 public:
  void add(std::string text) {
    std::lock_guard lock(mu_);
    if (samples_.size() < kMaxProblemSamples) samples_.push_back(std::move(text));
  }
  std::vector<std::string> samples() const {
    std::lock_guard lock(mu_);
    return samples_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> samples_;
};

struct VisitCounts {
  std::uint64_t visits = 0, upgraded = 0, entries = 0, malformed = 0, failed = 0, polite = 0;
};

// ---- the run ----

class Soak {
 public:
  explicit Soak(Options o) : opt_(std::move(o)), plan_(makePlan(opt_.requests, opt_.seed)) {
    // A sale is one step of the plan but several requests, so the total has to be summed over the
    // steps. done_ counts single exchanges and can be compared with it directly.
    for (const Step& s : plan_) total_ += requestsOf(s);
  }

  int run();

 private:
  void runLane(std::size_t lane, Tally& tally);
  void send(HttpConnection& conn, Kind kind, bool fresh, Tally& tally);
  void visit(std::uint64_t number, VisitCounts& counts);
  void visitor(std::size_t which, VisitCounts& counts);
  void sampler();
  bool settle(const ProcSample& baseline, ProcSample& after);

  int report(const Tally& tally, const SessionLogTally& log, const json& finalDiagnose, const std::string& metricsText,
             const ProcSample& idle, const ProcSample& baseline, const ProcSample& after, bool settled, double seconds);

  // Must stay declared before plan_: members are initialised in declaration order, and plan_ is
  // built from opt_. Both are const, so the threads read them without a lock.
  const Options opt_;
  const std::vector<Step> plan_;
  std::uint64_t total_ = 0;
  // The next plan index to hand out. run() moves it past the warm-up steps before any lane starts,
  // so those steps are not sent a second time.
  std::atomic<std::size_t> nextStep_{0};
  // Exchanges that have returned, the lost ones and the warm-up included. The sampler and the
  // visitors pace themselves by it, so a lost answer still brings them closer to their next mark.
  std::atomic<std::uint64_t> done_{0};
  std::atomic<bool> finished_{false};
  std::mutex till_;  // one sale at a time, as at one till
  Problems problems_;
  Clock::time_point start_;
  std::vector<ProcSample> samples_;
  // Guards samples_ while the sampler runs. run() touches samples_ without it, but only before
  // that thread starts and after it has been joined; the same goes for report().
  std::mutex samplesMu_;
  VisitCounts visits_;
  fs::path logPath_;
};

// Sends one request and books its outcome in the caller's tally. With fresh set it uses a one-off
// connection and leaves conn alone. A lost exchange is counted and returns early, since there is
// no body to judge.
void Soak::send(HttpConnection& conn, Kind kind, bool fresh, Tally& tally) {
  const KindInfo& k = info(kind);
  KindCounts& c = tally.kinds[static_cast<std::size_t>(kind)];
  ++c.sent;
  const Exchange ex =
      fresh ? exchangeOnce(opt_.port, k.method, k.target, k.body) : conn.exchange(k.method, k.target, k.body);
  // Relaxed order is enough because the counter only paces other threads and publishes no other
  // data. The tallies become visible to run() through the joins.
  done_.fetch_add(1, std::memory_order_relaxed);
  if (ex.outcome == Exchange::Outcome::Lost) {
    ++c.lost;
    problems_.add(std::string(k.name) + (fresh ? " (fresh connection)" : "") + ": no answer, " + ex.failure);
    return;
  }
  ++c.answered;
  if (ex.extra) {
    ++c.doubled;
    problems_.add(std::string(k.name) + ": bytes after the answer");
  }
  // With exceptions switched off, a body that isn't JSON gives a discarded value instead of a
  // throw. is_object() is false for it, so the id and journal steps below are skipped.
  const json body = json::parse(ex.body, nullptr, false);
  const std::string wrong = checkAnswer(kind, ex.status, body);
  if (wrong.empty()) {
    ++c.expected;
  } else {
    ++c.wrong;
    problems_.add(std::string(k.name) + ": " + wrong + ": " + ex.body.substr(0, 300));
  }
  if (isDevice(kind) && body.is_object()) {
    // A device answer without a readable id adds nothing here. report() notices it because there
    // are then fewer calls than device requests sent.
    if (auto id = parseRequestId(body.value("requestId", ""))) tally.calls.push_back({*id, kind});
  }
  if (kind == Kind::Diagnose && body.is_object()) {
    ++tally.diagnoseAnswers;
    for (const json& e : body.value("recentRequests", json::array())) {
      JournalSeen seen;
      const auto id = parseRequestId(e.value("requestId", ""));
      // Validity is stored apart from the id because an unreadable one is recorded as 0, and 0
      // alone could not be told from a parsed id. Such an entry is later counted as an unknown
      // request id.
      seen.idValid = id.has_value();
      seen.id = id.value_or(0);
      seen.kind = kindOfCall(e.value("export", ""), e.value("signature", ""));
      seen.ok = e.value("success", false) == true && e.value("returnCode", "") == "0x00000000";
      tally.journal.push_back(seen);
    }
  }
}

// One client thread. The lanes share a single plan and each takes the next free step, so the order
// of the plan is fixed by the seed, but which lane sends a step, and when, depends on timing.
void Soak::runLane(std::size_t lane, Tally& tally) {
  HttpConnection conn(opt_.port);
  // Adding the lane number gives each lane its own random state, so the lanes don't all draw the
  // same recycle points.
  Random rng(opt_.seed * 1000003 + lane);
  std::uint64_t untilRecycle = kRecycleMin + rng.below(kRecycleSpread);
  // fetch_add hands each index to exactly one lane. At the end each lane draws one index past the
  // plan and stops, so the counter finishes beyond plan_.size().
  for (std::size_t i; (i = nextStep_.fetch_add(1)) < plan_.size();) {
    const Step& step = plan_[i];
    if (step.what == Step::What::Sale) {
      // Held for the whole sale, so the requests of two sales can't interleave at the bridge.
      // Lanes busy with other kinds don't take the lock and carry on between them. A lane waiting
      // here has already claimed its step.
      std::lock_guard hold(till_);
      for (Kind k : kSaleKinds) send(conn, k, false, tally);
    } else {
      send(conn, step.kind, step.fresh, tally);
    }
    // Counts steps, not requests: a sale uses up one, and so does a request on a fresh connection.
    // The draw gives 200 to 1999 steps. After finish() the same object serves the next exchange on
    // a new connection.
    if (--untilRecycle == 0) {
      if (!conn.finish()) ++tally.doubledOnClose;
      untilRecycle = kRecycleMin + rng.below(kRecycleSpread);
    }
  }
  if (!conn.finish()) ++tally.doubledOnClose;
}

void Soak::visit(std::uint64_t number, VisitCounts& counts) {
  // Seeded by the visit's number, so the entry count (1 to 32) and the way of leaving depend only
  // on the seed and that number, not on the visitor or the moment.
  Random rng(opt_.seed * 7919 + number);
  const std::size_t entries = 1 + rng.below(kMaxVisitEntries);
  const bool polite = rng.below(2) == 0;
  const LiveLogVisit v = visitLiveLog(opt_.port, entries, polite);
  ++counts.visits;
  if (v.upgraded) ++counts.upgraded;
  if (polite) ++counts.polite;
  counts.entries += v.read;
  counts.malformed += v.malformed;
  if (!v.failure.empty()) {
    ++counts.failed;
    problems_.add("live log visit " + std::to_string(number) + ": " + v.failure);
  }
}

// Visit 0 belongs to the warm-up, so the visitors start at 1 and 2 and step by two. For 1,000,000
// requests there are 1000 visits: one visitor takes 1, 3, ... 999, the other 2, 4, ... 998. Below
// 2000 requests the division gives at most 1, and the warm-up visit is the only one.
void Soak::visitor(std::size_t which, VisitCounts& counts) {
  const std::uint64_t visits = std::max<std::uint64_t>(1, total_ / kRequestsPerVisit);
  for (std::uint64_t n = 1 + which; n < visits; n += kVisitors) {
    // Spreads the visits evenly by requests, not by time. With 2500 requests there are 2 visits,
    // and visit 1 falls due at 1250. A visit that overruns the next mark only delays its own
    // visitor, who then goes on without waiting.
    const std::uint64_t due = n * total_ / visits;
    while (done_.load() < due && !finished_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    visit(n, counts);
  }
}

// Samples the process at every twentieth of the run, prints a progress line at every tenth, and ends a run
// whose answers have stopped coming.
void Soak::sampler() {
  std::size_t next = 1;
  std::uint64_t lastDone = 0;
  auto lastMove = Clock::now();
  while (!finished_.load() && next <= kSamples) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::uint64_t d = done_.load();
    const auto now = Clock::now();
    if (d != lastDone) {
      lastDone = d;
      lastMove = now;
    } else if (now - lastMove > kStallLimit) {
      std::printf("STALL: no answer for %lld s after %llu requests\nFAIL\n",
                  static_cast<long long>(kStallLimit.count()), static_cast<unsigned long long>(d));
      std::fflush(stdout);
      // Leaves without joining, because lanes stuck in an exchange would block a normal shutdown.
      // _Exit runs no destructors and need not flush stdio, hence the fflush before it.
      std::_Exit(1);
    }
    // With 1,000,000 requests the marks lie at 50,000, 100,000 and so on. Each pass takes at most
    // one sample; if several marks went by during one sleep, the following passes catch up, 20 ms
    // apart, with nearly the same reading.
    if (d < next * total_ / kSamples) continue;
    ProcSample s = sampleProcess(opt_.pid);
    s.requests = d;
    s.seconds = std::chrono::duration<double>(now - start_).count();
    {
      std::lock_guard lock(samplesMu_);
      samples_.push_back(s);
    }
    if (next % 2 == 0) {
      std::printf("progress: %8llu requests  %6.1f s  %7.0f req/s  RSS %ld kB  threads %ld  fds %ld\n",
                  static_cast<unsigned long long>(d), s.seconds, static_cast<double>(d) / s.seconds, s.rssKb, s.threads,
                  s.fds);
      std::fflush(stdout);
    }
    ++next;
  }
}

// Polls until the bridge holds no more threads and descriptors than at idle. Fewer is no leak: an idle
// bridge lets a helper thread of its window library go after some seconds.
bool Soak::settle(const ProcSample& baseline, ProcSample& after) {
  const auto until = Clock::now() + kSettleLimit;
  for (;;) {
    // after is overwritten at each poll, so on a timeout the caller still gets the last reading to
    // print.
    after = sampleProcess(opt_.pid);
    if (after.threads <= baseline.threads && after.fds <= baseline.fds) return true;
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Runs the phases in a fixed order: idle reading, warm-up, baseline, load, settling, the bridge's
// own figures, session log, report. Each phase relies on the one before having ended. Returns the
// exit code: 0 if all checks passed, otherwise 1.
int Soak::run() {
  std::printf("soak: %llu requests (seed %llu) to 127.0.0.1:%u, bridge pid %d\n",
              static_cast<unsigned long long>(total_), static_cast<unsigned long long>(opt_.seed), opt_.port, opt_.pid);
  std::printf("  %zu keep-alive connections, each reopened after %llu-%llu steps; 1 in 50 single requests on a "
              "fresh connection;\n  a live log visit (1-%zu entries, then a close handshake or a dropped "
              "connection) every %llu requests, %zu visitors\n",
              opt_.connections, static_cast<unsigned long long>(kRecycleMin),
              static_cast<unsigned long long>(kRecycleMin + kRecycleSpread - 1), kMaxVisitEntries,
              static_cast<unsigned long long>(kRequestsPerVisit), kVisitors);
  std::printf("  mix per 1000 draws: noargs 200, simple 100, query 100, simplequery 100, queryjson 100, intqueryjson "
              "100,\n  pairing 80, sale 40 (start + optionflags + batch, one sale at a time), status 150, diagnose "
              "29, init 1\n");
  const ProcSample idle = sampleProcess(opt_.pid);
  // The clock starts before the warm-up, so the seconds and the overall request rate also include
  // the warm-up and the wait for a steady baseline. On a short run that lowers the printed rate
  // noticeably.
  start_ = Clock::now();

  // Warm-up: one step of every kind in order, and a live log visit, on one connection that then closes.
  std::vector<Tally> tallies(opt_.connections);
  nextStep_ = kWarmUpSteps;
  {
    HttpConnection conn(opt_.port);
    for (std::size_t i = 0; i < kWarmUpSteps; ++i) {
      const Step& step = plan_[i];
      if (step.what == Step::What::Sale) {
        for (Kind k : kSaleKinds) send(conn, k, false, tallies[0]);
      } else {
        send(conn, step.kind, false, tallies[0]);
      }
    }
    if (!conn.finish()) ++tallies[0].doubledOnClose;
  }
  // Without a bridge that answers every kind once, the run would only measure refusals.
  for (const KindCounts& c : tallies[0].kinds) {
    // Lost answers show up here too, as they count as sent but not as expected. Returning is
    // simple at this point because no thread has been started yet.
    if (c.expected == c.sent) continue;
    std::printf("the warm-up failed:\n");
    for (const auto& p : problems_.samples()) std::printf("  %s\n", p.c_str());
    std::printf("FAIL\n");
    return 1;
  }
  // One slot per visitor and one more for the warm-up visit, so no two threads write to the same
  // counts.
  std::vector<VisitCounts> visitCounts(kVisitors + 1);
  visit(0, visitCounts[kVisitors]);
  // The idle counts once the warm-up's connections have gone: the same reading twice, a moment apart.
  ProcSample baseline = sampleProcess(opt_.pid);
  // Compares neighbouring readings 300 ms apart and stops at the first equal pair. After 100
  // tries, about 30 s, it settles for the latest reading. RSS is left out of the comparison since
  // it may move on an idle process.
  for (int tries = 0; tries < 100; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const ProcSample again = sampleProcess(opt_.pid);
    if (again.threads == baseline.threads && again.fds == baseline.fds) break;
    baseline = again;
  }
  baseline.requests = done_.load();
  baseline.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  samples_.push_back(baseline);
  std::printf("idle before the run: threads %ld, fds %ld, RSS %ld kB; after the warm-up: threads %ld, fds %ld, "
              "RSS %ld kB\n",
              idle.threads, idle.fds, idle.rssKb, baseline.threads, baseline.fds, baseline.rssKb);
  std::fflush(stdout);

  std::thread samplerThread([this] { sampler(); });
  std::vector<std::thread> visitors;
  for (std::size_t v = 0; v < kVisitors; ++v)
    visitors.emplace_back([this, v, &visitCounts] { visitor(v, visitCounts[v]); });
  std::vector<std::thread> lanes;
  for (std::size_t l = 0; l < opt_.connections; ++l) {
    lanes.emplace_back([this, l, &tallies] { runLane(l, tallies[l]); });
  }
  for (auto& t : lanes) t.join();
  for (auto& t : visitors) t.join();
  // Set only after lanes and visitors have been joined, so the sampler keeps watching for a stall
  // as long as it still has marks to reach. Setting it earlier would let the sampler leave while
  // requests are still under way.
  finished_ = true;
  samplerThread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  {
    // The end of the run, while the bridge still holds what the clients left behind.
    ProcSample last = sampleProcess(opt_.pid);
    last.requests = done_.load();
    last.seconds = seconds;
    // The full set is the baseline plus 20 samples. If the lanes finished before the sampler took
    // its last one, this reading fills the gap; if all 21 are there, it is dropped.
    if (samples_.size() < kSamples + 1) samples_.push_back(last);
  }

  // The clients have gone: the bridge must come back to its idle threads and descriptors.
  ProcSample after;
  // Has to come before the two requests below: they open connections of their own, and /metrics
  // should be read when the live log clients have gone, because report() expects that gauge to be
  // 0.
  const bool settled = settle(baseline, after);

  // What the bridge says of itself afterwards.
  const Exchange diag = exchangeOnce(opt_.port, "GET", "/api/diagnose", "");
  const Exchange metrics = exchangeOnce(opt_.port, "GET", "/metrics", "");

  Tally tally;
  for (Tally& t : tallies) tally.merge(t);
  for (const VisitCounts& v : visitCounts) {
    visits_.visits += v.visits, visits_.upgraded += v.upgraded, visits_.entries += v.entries,
        visits_.malformed += v.malformed, visits_.failed += v.failed, visits_.polite += v.polite;
  }
  // Sorted for everything that follows: the session log reader gets the sorted calls, report()
  // finds repeated ids by comparing neighbours, and its journal lookup is a binary search.
  std::sort(tally.calls.begin(), tally.calls.end());

  SessionLogTally log;
  // When no log is found, log stays as constructed and the path is empty. The report still runs,
  // and its check on the number of log lines fails.
  if (auto path = sessionLogPath(opt_.dir)) {
    logPath_ = *path;
    log = readSessionLog(*path, tally.calls);
  }
  return report(tally, log, json::parse(diag.body, nullptr, false), metrics.body, idle, baseline, after, settled,
                seconds);
}

// ---- the report ----

// tsb_NAME{a="x",b="y"} VALUE lines of a metrics scrape, keyed by their labels' values joined with '|'.
std::map<std::string, double> metricSamples(const std::string& text, std::string_view name) {
  std::map<std::string, double> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    // Comment lines of the scrape begin with '#', so they drop out here, as does a line that ends
    // right after the name.
    if (!line.starts_with(name) || line.size() <= name.size()) continue;
    std::string key;
    std::string_view rest = line.substr(name.size());
    if (rest.front() == '{') {
      const std::size_t close = rest.find('}');
      if (close == std::string_view::npos) continue;
      // q is an opening quote and q2 its closing one; the step looks for the next quote after the
      // closing one. For {a="x",b="y"} the first pass appends x, the second |y, and the search
      // then ends up beyond the brace. The label names are dropped, so the key depends on the
      // order in which the bridge writes its labels.
      for (std::size_t q = rest.find('"'); q < close; q = rest.find('"', rest.find('"', q + 1) + 1)) {
        const std::size_t q2 = rest.find('"', q + 1);
        if (!key.empty()) key += '|';
        key += rest.substr(q + 1, q2 - q - 1);
      }
      rest = rest.substr(close + 1);
    }
    // A metric without labels lands under the empty key, which is how the live log gauge is read
    // later. Lines that share a key are added up. strtod skips the blank before the value.
    out[key] += std::strtod(std::string(rest).c_str(), nullptr);
  }
  return out;
}

struct Check {
  bool ok;
  std::string text;
};

// Prints each section and collects its verdicts instead of stopping at the first failure, so one
// run shows everything that went wrong. Expects tally.calls to be sorted by id.
int Soak::report(const Tally& tally, const SessionLogTally& log, const json& finalDiagnose,
                 const std::string& metricsText, const ProcSample& idle, const ProcSample& baseline,
                 const ProcSample& after, bool settled, double seconds) {
  std::vector<Check> checks;
  auto check = [&checks](bool ok, std::string text) { checks.push_back({ok, std::move(text)}); };
  auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };

  std::printf("\n== answers (%.1f s, %.0f requests/s)\n", seconds, static_cast<double>(total_) / seconds);
  std::printf("%-13s %-38s %9s %9s %9s %7s %6s %8s\n", "kind", "request", "sent", "answered", "expected", "wrong",
              "lost", "doubled");
  KindCounts sum;
  std::uint64_t deviceSent = 0;
  for (std::size_t i = 0; i < kKindCount; ++i) {
    const auto kind = static_cast<Kind>(i);
    const KindCounts& c = tally.kinds[i];
    const std::string request =
        isDevice(kind) ? callLabel(kind) : std::string(info(kind).method) + " " + std::string(info(kind).target);
    std::printf("%-13s %-38s %9llu %9llu %9llu %7llu %6llu %8llu\n", std::string(info(kind).name).c_str(),
                request.c_str(), u(c.sent), u(c.answered), u(c.expected), u(c.wrong), u(c.lost), u(c.doubled));
    sum.sent += c.sent, sum.answered += c.answered, sum.expected += c.expected, sum.wrong += c.wrong,
        sum.lost += c.lost, sum.doubled += c.doubled;
    if (isDevice(kind)) deviceSent += c.sent;
  }
  std::printf("%-13s %-38s %9llu %9llu %9llu %7llu %6llu %8llu\n", "all", "", u(sum.sent), u(sum.answered),
              u(sum.expected), u(sum.wrong), u(sum.lost), u(sum.doubled));
  std::printf("connections closed with bytes after their last answer: %llu\n", u(tally.doubledOnClose));
  // Comparing sent with total_ catches steps that no lane carried out; the other terms would hold
  // even if half the plan had been skipped.
  check(sum.sent == total_ && sum.answered == sum.sent && sum.lost == 0 && sum.doubled == 0 &&
            tally.doubledOnClose == 0,
        "every request got exactly one complete answer (" + std::to_string(sum.answered) + " of " +
            std::to_string(sum.sent) + ")");
  check(sum.expected == sum.sent,
        "every answer is what its request must get (" + std::to_string(sum.wrong) + " wrong)");

  std::printf("\n== live log visits\n");
  std::printf("visits %llu, upgraded %llu, left with a close handshake %llu, entries read %llu, malformed %llu, "
              "failed %llu\n",
              u(visits_.visits), u(visits_.upgraded), u(visits_.polite), u(visits_.entries), u(visits_.malformed),
              u(visits_.failed));
  check(visits_.visits > 0 && visits_.upgraded == visits_.visits && visits_.failed == 0 && visits_.malformed == 0,
        "every live log client was upgraded, read whole entries and left cleanly");

  // Request ids: one per device answer, all different.
  std::uint64_t repeatedIds = 0;
  // Equal ids are neighbours after the sort. An id seen three times adds 2, one for each repeat
  // after the first.
  for (std::size_t i = 1; i < tally.calls.size(); ++i) repeatedIds += tally.calls[i].id == tally.calls[i - 1].id;
  std::printf("\n== request ids\ndevice answers %llu, with a request id %llu, repeated ids %llu\n", u(deviceSent),
              u(tally.calls.size()), u(repeatedIds));
  check(tally.calls.size() == deviceSent && repeatedIds == 0, "every device answer has its own request id");

  std::printf("\n== session log %s (%llu lines, %.1f MB)\n", logPath_.string().c_str(), u(log.lines),
              static_cast<double>(log.bytes) / 1e6);
  std::printf("%-38s %9s %9s %9s %9s %9s\n", "call", "sent", ">> req", "<< req", "<< result", "closing");
  bool linesMatch = true;
  for (std::size_t i = 0; i < kKindCount; ++i) {
    const auto kind = static_cast<Kind>(i);
    if (!isDevice(kind)) continue;
    const auto& l = log.calls[i];
    const std::uint64_t sent = tally.kinds[i].sent;
    linesMatch = linesMatch && l.request == sent && l.result == sent && l.deviceResult == sent && l.closing == sent;
    std::printf("%-38s %9llu %9llu %9llu %9llu %9llu\n", callLabel(kind).c_str(), u(sent), u(l.request), u(l.result),
                u(l.deviceResult), u(l.closing));
  }
  std::printf("lines of other calls %llu, of unknown request ids %llu, naming another call %llu, repeated %llu; "
              "answered requests lacking a line %llu\n",
              u(log.foreignCalls), u(log.unknownIds), u(log.wrongCall), u(log.repeated), u(log.incomplete));
  std::printf("interface re-acquired by id %llu times (init answers %llu); WRN/ERR/CRT lines during the run %llu\n",
              u(log.interfaceByIdOk), u(tally.kinds[static_cast<std::size_t>(Kind::Init)].answered), u(log.warnings));
  for (const auto& line : log.samples) std::printf("  %s\n", line.c_str());
  // The line count is tested on its own, so an empty or absent log fails by itself. linesMatch
  // compares totals per kind; the remaining terms catch faults that cancel out in totals, such as
  // one line repeated and another lacking.
  check(log.lines > 0 && linesMatch && log.foreignCalls == 0 && log.unknownIds == 0 && log.wrongCall == 0 &&
            log.repeated == 0 && log.incomplete == 0,
        "the session log holds the request, result and closing lines of every device call, once each");
  check(log.interfaceByIdOk == tally.kinds[static_cast<std::size_t>(Kind::Init)].answered,
        "the session log shows one re-acquired interface per init");
  check(log.warnings == 0, "no warning or error in the session log during the run");

  // The journal as the diagnose route showed it during the run and once more at the end.
  std::uint64_t entries = 0, strangers = 0, mismatched = 0;
  // Returns 0 for a call of this run with the same kind, 1 for an id no client was given, and 2
  // for a known id whose kind differs or wasn't recognised.
  auto known = [&](std::uint64_t id, std::optional<Kind> kind) {
    const auto it = std::lower_bound(tally.calls.begin(), tally.calls.end(), AnsweredCall{id});
    if (it == tally.calls.end() || it->id != id) return 1;
    return kind && *kind == it->kind ? 0 : 2;
  };
  for (const JournalSeen& e : tally.journal) {
    ++entries;
    const int k = e.idValid ? known(e.id, e.kind) : 1;
    strangers += k == 1;
    // An entry of a known call still counts as mismatched if it didn't succeed with return code
    // 0x00000000. An unknown id that also failed is counted under both headings.
    mismatched += k == 2 || !e.ok;
  }
  const json finalRecent = finalDiagnose.is_object() ? finalDiagnose.value("recentRequests", json()) : json();
  std::uint64_t finalOurs = 0;
  std::vector<std::uint64_t> finalIds;
  if (finalRecent.is_array()) {
    for (const json& e : finalRecent) {
      const auto id = parseRequestId(e.value("requestId", ""));
      if (id && known(*id, kindOfCall(e.value("export", ""), e.value("signature", ""))) == 0) ++finalOurs;
      // An id that can't be parsed stays out of the uniqueness test, but it isn't counted in
      // finalOurs either, so the check below still fails.
      if (id) finalIds.push_back(*id);
    }
  }
  std::sort(finalIds.begin(), finalIds.end());
  const bool finalUnique = std::adjacent_find(finalIds.begin(), finalIds.end()) == finalIds.end();
  // A run with fewer than 20 device calls can't fill the list. With 12 calls sent, exactly 12
  // entries are expected.
  const std::uint64_t expectFinal = std::min<std::uint64_t>(20, deviceSent);
  // The default of 1 makes an absent lastError count as set. Only an explicit null in the answer
  // passes.
  const bool noLastError = finalDiagnose.is_object() && finalDiagnose.value("lastError", json(1)).is_null();
  std::printf("\n== journal (GET /api/diagnose)\n");
  std::printf("during the run: %llu answers showed %llu entries: unknown request ids %llu, wrong call or result "
              "%llu\n",
              u(tally.diagnoseAnswers), u(entries), u(strangers), u(mismatched));
  std::printf("at the end: %zu entries, %llu of them answered device calls of the run, ids %s; lastError %s\n",
              finalRecent.is_array() ? finalRecent.size() : 0, u(finalOurs), finalUnique ? "unique" : "REPEATED",
              noLastError ? "null" : "SET");
  check(entries > 0 && strangers == 0 && mismatched == 0,
        "every journal entry is a device call of the run, with its call and result");
  check(finalRecent.is_array() && finalRecent.size() == expectFinal && finalOurs == expectFinal && finalUnique &&
            noLastError,
        "the journal ends with the last 20 calls of the run and no failed call");

  // The bridge's own counters.
  const auto calls = metricSamples(metricsText, "tsb_device_calls_total");
  const auto routes = metricSamples(metricsText, "tsb_http_requests_total");
  const auto clients = metricSamples(metricsText, "tsb_live_log_clients");
  // Keys have the form path|status, such as /api/status|200. A route that was not counted reads as
  // 0, so an unexpected status shows up as a shortfall under 200.
  auto route = [&routes](const std::string& key) {
    const auto it = routes.find(key);
    return it == routes.end() ? 0.0 : it->second;
  };
  std::printf("\n== the bridge's counters (GET /metrics)\n");
  bool countersMatch = !metricsText.empty();
  for (std::size_t i = 0; i < kKindCount; ++i) {
    const auto kind = static_cast<Kind>(i);
    if (!isDevice(kind)) continue;
    // The counters are compared with the totals of the whole run, warm-up included. They must
    // therefore have started at zero for it: a bridge that has served other requests before fails
    // this check.
    const auto it = calls.find(std::string(info(kind).exportName) + "|0x00000000");
    const double counted = it == calls.end() ? 0 : it->second;
    countersMatch = countersMatch && counted == static_cast<double>(tally.kinds[i].sent);
    std::printf("  %-26s %9.0f calls answered 0x00000000 (sent %llu)\n", std::string(info(kind).exportName).c_str(),
                counted, u(tally.kinds[i].sent));
  }
  double otherCalls = 0;
  for (const auto& [key, v] : calls) {
    if (!key.ends_with("|0x00000000")) otherCalls += v;
  }
  double wsAnswers = 0;
  for (const auto& [key, v] : routes) {
    if (key.starts_with("/ws/logs|")) wsAnswers += v;
  }
  const auto n = [&](Kind k) { return static_cast<double>(tally.kinds[static_cast<std::size_t>(k)].sent); };
  const double statusCount = route("/api/status|200"), diagnoseCount = route("/api/diagnose|200"),
               initCount = route("/api/init|200"), deviceCount = route("/api/device/request|200");
  std::printf("  other return codes %.0f; routes: device %.0f, status %.0f, diagnose %.0f (one after the run), "
              "init %.0f, live log %.0f; live log clients now %.0f\n",
              otherCalls, deviceCount, statusCount, diagnoseCount, initCount, wsAnswers,
              clients.contains("") ? clients.at("") : -1.0);
  // Exact comparison of doubles is fine here, as these are whole-number counts far below 2^53.
  countersMatch = countersMatch && otherCalls == 0 && deviceCount == static_cast<double>(deviceSent) &&
                  statusCount == n(Kind::Status) && diagnoseCount == n(Kind::Diagnose) + 1 &&
                  initCount == n(Kind::Init) && wsAnswers == static_cast<double>(visits_.visits) &&
                  clients.contains("") && clients.at("") == 0;
  check(countersMatch, "the bridge counted every call and answer the run made, and no live log client is left");

  // Memory and what the clients leave behind.
  std::printf("\n== memory (VmRSS), threads and descriptors\n");
  std::printf("%8s %10s %8s %10s %8s %6s\n", "share", "requests", "seconds", "RSS kB", "threads", "fds");
  for (std::size_t i = 0; i < samples_.size(); ++i) {
    const ProcSample& s = samples_[i];
    std::printf("%7zu%% %10llu %8.1f %10ld %8ld %6ld\n", i * 100 / kSamples, u(s.requests), s.seconds, s.rssKb,
                s.threads, s.fds);
  }
  long peak = 0;
  for (const auto& s : samples_) peak = std::max(peak, s.rssKb);
  std::size_t first = kGrowthFromSample;
  while (first < samples_.size() && samples_[first].requests < kGrowthFromRequests) ++first;
  if (samples_.size() == kSamples + 1 && first + 1 < samples_.size()) {
    const long from = samples_[first].rssKb, to = samples_.back().rssKb;
    // If the starting value could not be read, growth is set to 100 %, so the figures don't look
    // flat by accident and nothing is divided by zero.
    const double growth = from > 0 ? static_cast<double>(to - from) / static_cast<double>(from) : 1.0;
    std::printf("RSS from %zu %% (%llu requests) to 100 %% of the run: %ld -> %ld kB (%+.2f %%, bound %+.0f %%); "
                "peak %ld kB\n",
                first * 100 / kSamples, u(samples_[first].requests), from, to, growth * 100, kMaxGrowth * 100, peak);
    check(from > 0 && growth <= kMaxGrowth, "memory stayed flat");
  } else {
    std::printf("RSS not judged: the run ends before %llu requests, by when the simulator's bounded state has "
                "filled; peak %ld kB\n",
                u(kGrowthFromRequests), peak);
  }
  std::printf("threads / fds: idle before the run %ld / %ld, idle after the warm-up %ld / %ld, after the clients "
              "left %ld / %ld%s\n",
              idle.threads, idle.fds, baseline.threads, baseline.fds, after.threads, after.fds,
              settled ? "" : " (not back within 30 s)");
  check(settled, "threads and descriptors back at idle once the clients had gone");

  const auto problems = problems_.samples();
  if (!problems.empty()) {
    std::printf("\n== first problems seen\n");
    for (const auto& p : problems) std::printf("  %s\n", p.c_str());
  }

  std::printf("\n== checks\n");
  bool pass = true;
  for (const Check& c : checks) {
    std::printf("  %-4s %s\n", c.ok ? "ok" : "FAIL", c.text.c_str());
    pass = pass && c.ok;
  }
  std::fflush(stdout);
  return pass ? 0 : 1;
}

// Reads name and value pairs; a repeated option takes the last value and an unknown name fails. A
// value that isn't a number parses as 0, which the final tests refuse for port, pid, requests and
// connections. Seed 0 is accepted.
bool parseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    const unsigned long long n = std::strtoull(value, nullptr, 10);
    if (name == "--port") {
      o.port = static_cast<std::uint16_t>(n);
    } else if (name == "--pid") {
      o.pid = static_cast<int>(n);
    } else if (name == "--dir") {
      o.dir = value;
    } else if (name == "--requests") {
      o.requests = n;
    } else if (name == "--seed") {
      o.seed = n;
    } else if (name == "--connections") {
      o.connections = static_cast<std::size_t>(n);
    } else {
      return false;
    }
  }
  // argc counts the program name, so complete pairs make it odd. An even count means a name
  // without its value, which the loop above passes over.
  return argc % 2 == 1 && o.port != 0 && o.pid > 0 && !o.dir.empty() && o.requests > 0 && o.connections > 0;
}

}  // namespace
}  // namespace tsb::soak

// Exit code 2 stands for a wrong command line, so a calling script can tell it from 1, a run that
// failed.
int main(int argc, char** argv) {
  tsb::soak::Options options;
  if (!tsb::soak::parseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: soak --port P --pid PID --dir BRIDGE_FOLDER [--requests N] [--seed S] "
                         "[--connections C]\n");
    return 2;
  }
  return tsb::soak::Soak(options).run();
}
