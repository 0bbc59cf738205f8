#!/usr/bin/env python3
"""Side-by-side load benchmark of the bridge and three reference servers, driven by wrk over loopback.

Started by scripts/bench, which builds everything first. Every server runs in one temporary folder on
ports of its own; each scenario is run against every server in turn, so that the servers of one run share
the machine's state of the moment, and the ratios are taken within a run before the medians are.
"""
import argparse
import datetime
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench"
BUILD = ROOT / "build" / "bench"
DIST = BUILD / "dist"
LUA = BENCH / "wrk" / "request.lua"
CLK_TCK = os.sysconf("SC_CLK_TCK")

NOARGS = '{"export":"FP3_Ping","signature":"noargs"}'
PROFILE_HZ = 1000


def sale_batch(lines=10):
    items = ",".join(
        '{"export":"prepare_ItemSale","json":{"name":"URUN %d","price":%d}}' % (i + 1, 100 + i) for i in range(lines)
    )
    return (
        '{"export":"FP3_StartEx","signature":"batch","commands":[{"export":"prepare_Start"},'
        + items
        + ',{"export":"prepare_Payment","json":{"type":"cash","amount":5000}},{"export":"prepare_Close"}]}'
    )


# name, method, path, body, connections
SCENARIOS = [
    ("noargs c1", "POST", "/api/device/request", NOARGS, 1),
    ("noargs c16", "POST", "/api/device/request", NOARGS, 16),
    ("noargs c64", "POST", "/api/device/request", NOARGS, 64),
    ("status c16", "GET", "/api/status", None, 16),
    ("sale batch c16", "POST", "/api/device/request", sale_batch(), 16),
]
SERVERS = ["nginx", "beast", "mandated", "bridge"]


def fixed_answer():
    """The references' fixed answer: a device answer of the bridge's kind, padded to 250 bytes."""
    head = (
        '{"elapsed_ms":0,"export":"FP3_Ping","hTrxAfter":"0x0000000000000000","hTrxBefore":"0x0000000000000000",'
        '"requestId":"0123456789abcdef","result":null,"returnCode":"0x00000000","signature":"noargs",'
        '"success":true,"pad":"'
    )
    return head + "x" * (250 - len(head) - 2) + '"}'


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, timeout=30.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise RuntimeError("server exited with %s before listening on %d" % (proc.returncode, port))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d" % port)


def proc_children(pid):
    out = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2 :].split()
        if int(fields[1]) == pid:
            out.append(int(entry.name))
    return out


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        stat = Path("/proc/%d/stat" % pid).read_text()
        fields = stat[stat.rindex(")") + 2 :].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / CLK_TCK


def rss_mb(pid):
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024.0
    return float("nan")


class Server:
    def __init__(self, name, port, proc):
        self.name, self.port, self.proc = name, port, proc

    def pids(self):
        # nginx: the master and its worker; a bridge: itself and its device host; the references are one process.
        workers = proc_children(self.proc.pid) if self.name == "nginx" else []
        return [self.proc.pid] + workers + self.host_pids()

    def host_pids(self):
        # A bridge's one child is its device host (a bridge from before the host has none).
        return proc_children(self.proc.pid) if self.name in ("bridge", "baseline") else []

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM if self.name != "nginx" else signal.SIGQUIT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def start_nginx(tmp, answer):
    port = free_port()
    base = tmp / "nginx"
    base.mkdir()
    user = ""
    if os.getuid() == 0:
        # A master started by root would hand its worker to "nobody"; the reference runs as the current user.
        user = "user root;\n"
    conf = base / "nginx.conf"
    conf.write_text(
        user
        + "daemon off;\nmaster_process on;\nworker_processes 1;\n"
        + "pid %s/nginx.pid;\nerror_log %s/error.log warn;\n" % (base, base)
        + "events { worker_connections 1024; }\n"
        + "http {\n  access_log off;\n"
        + "  client_body_temp_path %s/body;\n  proxy_temp_path %s/proxy;\n" % (base, base)
        + "  fastcgi_temp_path %s/fastcgi;\n  uwsgi_temp_path %s/uwsgi;\n  scgi_temp_path %s/scgi;\n" % (base, base, base)
        + "  keepalive_requests 100000000;\n  keepalive_timeout 75s;\n"
        + "  server {\n    listen 127.0.0.1:%d;\n" % port
        + "    location / {\n      default_type application/json;\n      return 200 '%s';\n    }\n  }\n}\n" % answer
    )
    proc = subprocess.Popen(
        ["nginx", "-p", str(base), "-e", str(base / "error.log"), "-c", str(conf)],
        stdout=subprocess.DEVNULL,
        stderr=open(base / "stderr.txt", "wb"),
    )
    wait_port(port, proc)
    return Server("nginx", port, proc)


def start_beast(tmp, answer_file):
    port = free_port()
    proc = subprocess.Popen([str(BUILD / "bench" / "bare_beast"), str(port), str(answer_file)], stdout=subprocess.DEVNULL)
    wait_port(port, proc)
    return Server("beast", port, proc)


def start_mandated(tmp):
    port = free_port()
    folder = tmp / "mandated"
    folder.mkdir()
    proc = subprocess.Popen(
        [str(BUILD / "bench" / "mandated_work"), str(port), str(folder / "session.txt")],
        stdout=open(folder / "stdout.txt", "wb"),
    )
    wait_port(port, proc)
    return Server("mandated", port, proc)


def start_bridge(tmp, name="bridge", dist=DIST):
    port = free_port()
    folder = tmp / name
    shutil.copytree(dist, folder)
    # Every client of the benchmark comes from one loopback address, standing in for many tills: the
    # per-address bound (32 by default) would turn away part of the 64-connection scenarios.
    settings = {"Server": {"Port": port, "MaxConnectionsPerAddress": 256},
                "Dll": {"Path": "dlls/sim/libdevicesim.so", "BufferSize": 50000}}
    (folder / "appsettings.json").write_text(json.dumps(settings, indent=2))
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    proc = subprocess.Popen(
        [str(folder / "TembrixSarvelion")], cwd=folder, env=env, stdout=open(folder / "stdout.txt", "wb"),
        stderr=subprocess.STDOUT,
    )
    wait_port(port, proc)
    # Serving starts before the library has loaded: wait for a healthy status.
    end = time.monotonic() + 30
    while time.monotonic() < end:
        try:
            status = json.loads(http("GET", port, "/api/status"))
            if status.get("healthy"):
                return Server(name, port, proc)
        except (OSError, ValueError):
            pass
        time.sleep(0.1)
    raise RuntimeError("the bridge did not become healthy; see %s" % (folder / "stdout.txt"))


def http(method, port, path, body=None, timeout=30):
    req = urllib.request.Request(
        "http://127.0.0.1:%d%s" % (port, path),
        data=body.encode() if body is not None else None,
        method=method,
        headers={"Content-Type": "application/json"} if body is not None else {},
    )
    try:
        with urllib.request.urlopen(req, timeout=timeout) as res:
            return res.read().decode()
    except urllib.error.HTTPError as e:
        return e.read().decode()


def wrk(port, method, path, body_file, connections, duration, stop_after=None, threads=1):
    env = dict(os.environ, BENCH_METHOD=method, BENCH_BODY_FILE=str(body_file or ""))
    if stop_after:
        env["BENCH_STOP_AFTER"] = str(stop_after)
    cmd = ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % duration, "--timeout", "30s", "-s", str(LUA)]
    cmd.append("http://127.0.0.1:%d%s" % (port, path))
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, text=True)
    lines = []
    for line in proc.stdout:
        lines.append(line)
        if line.startswith("BENCH-STOPPED"):
            proc.send_signal(signal.SIGINT)
    if proc.wait() != 0:
        raise RuntimeError("wrk failed:\n" + "".join(lines))
    out = "".join(lines)
    m = re.search(r"^BENCH (\{.*\})$", out, re.M)
    if not m:
        raise RuntimeError("wrk gave no result:\n" + out)
    r = json.loads(m.group(1))
    r["errors"] = r["connect"] + r["read"] + r["write"] + r["status"] + r["timeout"]
    return r


def measure(server, scenario, bodies, duration):
    name, method, path, _, connections = scenario
    pids, hosts = server.pids(), server.host_pids()
    before, before_host = cpu_seconds(pids), cpu_seconds(hosts)
    r = wrk(server.port, method, path, bodies[name], connections, duration)
    after, after_host = cpu_seconds(pids), cpu_seconds(hosts)
    secs = r["duration_us"] / 1e6
    return {
        "rps": r["requests"] / secs,
        "p50": r["p50_us"] / 1000.0,
        "p99": r["p99_us"] / 1000.0,
        "cpu": (after - before) * 1e6 / max(r["requests"], 1),
        # Of which the bridge's device host.
        "cpu_host": (after_host - before_host) * 1e6 / max(r["requests"], 1),
        "errors": r["errors"],
        "requests": r["requests"],
    }


def status_while_busy(bridge, tmp, busy_ms=5000, waiting=64):
    """p99 of GET /api/status (one connection) while one slow device call runs and `waiting` wait behind it."""
    fault = {"op": "fault", "export": "FP3_Echo", "times": 1, "delayMs": busy_ms}
    http("POST", bridge.port, "/api/device/request",
         json.dumps({"export": "Sim_Control", "signature": "queryjson", "json": fault}))
    answers = []

    def call(body):
        answers.append(http("POST", bridge.port, "/api/device/request", body, timeout=busy_ms / 1000 + 60))

    slow = threading.Thread(target=call, args=('{"export":"FP3_Echo","signature":"simple"}',))
    slow.start()
    time.sleep(0.3)
    waiters = [threading.Thread(target=call, args=(NOARGS,)) for _ in range(waiting)]
    for t in waiters:
        t.start()
    time.sleep(0.5)
    # The rest of the busy period, less a margin so that wrk ends before the queue drains.
    r = wrk(bridge.port, "GET", "/api/status", None, 1, max(1, int((busy_ms - 1500) / 1000)))
    slow.join()
    for t in waiters:
        t.join()
    ok = sum(1 for a in answers if '"returnCode":"0x00000000"' in a)
    return {"p50": r["p50_us"] / 1000.0, "p99": r["p99_us"] / 1000.0, "requests": r["requests"],
            "errors": r["errors"], "calls_ok": ok, "calls": len(answers)}


def memory(tmp, counts):
    """RSS of a fresh bridge after each cumulative count of noargs requests at 16 connections."""
    bridge = start_bridge(tmp, "bridge-memory")
    body = tmp / "noargs.json"
    out = []
    done = 0
    try:
        for target in counts:
            r = wrk(bridge.port, "POST", "/api/device/request", body, 16, 3600, stop_after=target - done)
            done += r["requests"]
            out.append({"requests": done, "rss_mb": rss_mb(bridge.proc.pid), "errors": r["errors"]})
    finally:
        bridge.stop()
        # The session log of a million requests is hundreds of megabytes.
        shutil.rmtree(tmp / "bridge-memory", ignore_errors=True)
    return out


def profile(bridge, tmp, bodies, duration, scenario):
    """perf record (software cpu-clock, call graphs) of the bridge and its device host under one scenario at
    16 connections."""
    data = tmp / "perf.data"
    rec = subprocess.Popen(
        ["perf", "record", "-e", "cpu-clock", "-F", str(PROFILE_HZ), "--call-graph", "dwarf,8192", "-p",
         ",".join(str(pid) for pid in bridge.pids()), "-o", str(data), "--", "sleep", str(duration)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    time.sleep(0.5)
    r = wrk(bridge.port, "POST", "/api/device/request", bodies[scenario], 16, duration - 1)
    rec.wait()
    return data, r


def fmt(v, digits=1):
    if v is None:
        return "—"
    if v >= 100:
        return "%.0f" % v
    return ("%." + str(digits) + "f") % v


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def machine_text():
    model = ""
    for line in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines():
        if line.startswith("Model name:"):
            model = line.split(":", 1)[1].strip()
    return "%s, %d cores" % (model or "unknown CPU", os.cpu_count() or 0)


def report(runs, busy, mem, meta, servers):
    metrics = [("rps", "req/s", True), ("p50", "p50 ms", False), ("p99", "p99 ms", False), ("cpu", "CPU µs/req", False)]
    lines = []
    lines.append("Machine: %s. Date: %s. Load average before: %s. wrk -t1, %d s per scenario, medians of %d runs%s."
                 % (meta["machine"], meta["date"], meta["load"], meta["duration"], len(runs),
                    ", servers and wrk at nice -%d" % meta["priority"] if meta["priority"] else ""))
    lines.append("")
    titles = {"nginx": "nginx", "beast": "bare Beast", "mandated": "mandated work", "bridge": "bridge",
              "baseline": "bridge before"}
    lines.append("| Scenario | Metric | " + " | ".join(titles[s] for s in servers)
                 + " | bridge / nginx | bridge / mandated |" + (" bridge / before |" if "baseline" in servers else ""))
    lines.append("|---|---|" + "---|" * (len(servers) + 2 + ("baseline" in servers)))
    ratios = {}
    for name in runs[0]:
        for key, label, _ in metrics:
            cells = [fmt(median([run[name][s][key] for run in runs]), 2 if key in ("p50", "p99") else 1)
                     for s in servers]
            rn = median([run[name]["bridge"][key] / run[name]["nginx"][key] for run in runs if run[name]["nginx"][key]])
            rm = median([run[name]["bridge"][key] / run[name]["mandated"][key] for run in runs
                         if run[name]["mandated"][key]])
            ratios[(name, key)] = (rn, rm)
            row = "| %s | %s | %s | %s× | %s× |" % (name, label, " | ".join(cells), fmt(rn, 2), fmt(rm, 2))
            if "baseline" in servers:
                rb = median([run[name]["bridge"][key] / run[name]["baseline"][key] for run in runs
                             if run[name]["baseline"][key]])
                row += " %s× |" % fmt(rb, 2)
            lines.append(row)
    lines.append("")
    lines.append("The bridge's CPU counts its device host's: %s." % ", ".join(
        "%s %s µs/req" % (name, fmt(median([run[name]["bridge"]["cpu_host"] for run in runs]), 1)) for name in runs[0]))
    errors = sum(run[s][srv]["errors"] for run in runs for s in run for srv in servers)
    lines.append("")
    lines.append("Errors or non-2xx answers counted by wrk over all runs: %d." % errors)
    if busy:
        lines.append("")
        lines.append("`GET /api/status` on one connection while a 5-second call runs and 64 wait behind it: "
                     "p50 %s ms, p99 %s ms (medians of %d runs; %s of %s device calls answered 0x00000000)."
                     % (fmt(median([b["p50"] for b in busy]), 3), fmt(median([b["p99"] for b in busy]), 3),
                        len(busy), sum(b["calls_ok"] for b in busy), sum(b["calls"] for b in busy)))
    if mem:
        lines.append("")
        lines.append("Resident memory of a fresh bridge under noargs at 16 connections: " + ", ".join(
            "%.1f MB after %d requests" % (m["rss_mb"], m["requests"]) for m in mem)
            + (" (growth %.1f %%)." % ((mem[-1]["rss_mb"] / mem[0]["rss_mb"] - 1) * 100) if len(mem) > 1 else "."))
    lines.append("")
    lines.append("Goals (ratios taken within each run, then the median):")
    lines.append("")

    def goal(text, ok, measured):
        lines.append("- %s: **%s** (%s)" % (text, "met" if ok else "not met", measured))

    none = (None, None)
    rn, rm = ratios.get(("noargs c16", "rps"), none)
    goal("noargs at 16 connections ≥ 0.25× nginx's req/s", rn is not None and rn >= 0.25, "%s×" % fmt(rn, 2))
    goal("noargs at 16 connections ≥ 1.25× the mandated-work reference's req/s", rm is not None and rm >= 1.25,
         "%s×" % fmt(rm, 2))
    rn, _ = ratios.get(("noargs c1", "p50"), none)
    goal("p50 at 1 connection ≤ 1.3× nginx's", rn is not None and rn <= 1.3, "%s×" % fmt(rn, 2))
    rn, _ = ratios.get(("noargs c16", "cpu"), none)
    goal("server CPU per noargs request (16 connections) ≤ 6× nginx's", rn is not None and rn <= 6, "%s×" % fmt(rn, 2))
    rn, _ = ratios.get(("status c16", "rps"), none)
    goal("`GET /api/status` at 16 connections ≥ 0.5× nginx's req/s", rn is not None and rn >= 0.5, "%s×" % fmt(rn, 2))
    if busy:
        p99 = median([b["p99"] for b in busy])
        goal("`GET /api/status` p99 ≤ 2 ms while the device is busy", p99 <= 2.0, "%s ms" % fmt(p99, 3))
    if len(mem) > 1:
        last, first = mem[-1]["rss_mb"], mem[0]["rss_mb"]
        goal("resident memory ≤ 12 MB after 10⁶ requests", last <= 12.0, "%.1f MB" % last)
        goal("resident memory within 5 % between 10⁵ and 10⁶ requests", last <= first * 1.05,
             "%+.1f %%" % ((last / first - 1) * 100))
    return "\n".join(lines) + "\n"


def write_results(text, path):
    begin, end = "<!-- scripts/bench: begin -->", "<!-- scripts/bench: end -->"
    block = begin + "\n" + text + end
    old = path.read_text() if path.exists() else "# Benchmark results\n\n" + begin + "\n" + end + "\n"
    if begin in old and end in old:
        new = old[: old.index(begin)] + block + old[old.index(end) + len(end) :]
    else:
        new = old.rstrip("\n") + "\n\n" + block + "\n"
    path.write_text(new)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--duration", type=int, default=5, help="seconds per scenario and server")
    ap.add_argument("--quick", action="store_true", help="one run of 2 s per scenario, no memory run")
    ap.add_argument("--no-memory", action="store_true")
    ap.add_argument("--memory-counts", default="100000,1000000")
    ap.add_argument("--profile", type=int, default=0, metavar="SECONDS",
                    help="only profile the bridge under noargs at 16 connections; writes perf.data beside RESULTS.md")
    ap.add_argument("--profile-scenario", default="noargs c16", metavar="NAME",
                    help="the scenario --profile records (noargs c16 or sale batch c16)")
    ap.add_argument("--only", default="", help="comma-separated scenario names to run")
    ap.add_argument("--write", action="store_true", help="write the table into bench/RESULTS.md")
    ap.add_argument("--priority", type=int, default=0, metavar="N",
                    help="run the servers and wrk at nice -N (root only), ahead of other work on a shared machine")
    ap.add_argument("--dist", metavar="DIST", default=str(DIST), help="the staged bridge to measure")
    ap.add_argument("--baseline", metavar="DIST", help="also run the bridge staged in DIST (an earlier build), "
                    "for before/after figures within one run")
    args = ap.parse_args()
    if args.quick:
        args.runs, args.duration, args.no_memory = 1, 2, True

    if args.priority:
        os.setpriority(os.PRIO_PROCESS, 0, -args.priority)
    tmp = Path(tempfile.mkdtemp(prefix="tsb-bench-"))
    answer = fixed_answer()
    (tmp / "answer.json").write_text(answer)
    bodies = {}
    for name, _, _, body, _ in SCENARIOS:
        if body is not None:
            path = tmp / (re.sub(r"\W+", "-", name) + ".json")
            path.write_text(body)
            bodies[name] = path
        else:
            bodies[name] = None
    (tmp / "noargs.json").write_text(NOARGS)
    servers = {}
    meta = {"priority": args.priority, "machine": machine_text(), "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "load": " ".join(Path("/proc/loadavg").read_text().split()[:3]), "duration": args.duration}
    try:
        servers["bridge"] = start_bridge(tmp, dist=Path(args.dist))
        if args.profile:
            data, r = profile(servers["bridge"], tmp, bodies, args.profile, args.profile_scenario)
            dest = BUILD / "perf.data"
            shutil.copy(data, dest)
            print("perf data: %s (%d requests, %.0f req/s while recording)" % (dest, r["requests"],
                                                                               r["requests"] / (r["duration_us"] / 1e6)))
            script = BUILD / "perf-script.txt"
            with open(script, "w") as out:
                subprocess.run(["perf", "script", "-i", str(dest), "--no-inline"], stdout=out,
                               stderr=subprocess.DEVNULL, check=True)
            subprocess.run([sys.executable, str(BENCH / "profile_breakdown.py"), str(script), str(r["requests"]),
                            str(PROFILE_HZ)], check=True)
            return 0
        servers["nginx"] = start_nginx(tmp, answer)
        servers["beast"] = start_beast(tmp, tmp / "answer.json")
        servers["mandated"] = start_mandated(tmp)
        order = list(SERVERS)
        if args.baseline:
            servers["baseline"] = start_bridge(tmp, "baseline", Path(args.baseline))
            order.append("baseline")
        batch = json.loads(http("POST", servers["bridge"].port, "/api/device/request", sale_batch()))
        if batch.get("returnCode") != "0x00000000":
            print("warning: the sale batch answers %s" % json.dumps(batch)[:400], file=sys.stderr)
        for s in order:  # warm-up
            wrk(servers[s].port, "POST", "/api/device/request", bodies["noargs c16"], 16, 1)
        scenarios = [s for s in SCENARIOS if not args.only or s[0] in args.only.split(",")]
        runs, busy = [], []
        for i in range(args.runs):
            run = {}
            for scenario in scenarios:
                run[scenario[0]] = {s: measure(servers[s], scenario, bodies, args.duration) for s in order}
                b = run[scenario[0]]
                print("run %d  %-15s " % (i + 1, scenario[0]) + "  ".join(
                    "%s %.0f/s p50 %.2fms %.0fµs%s" % (s, b[s]["rps"], b[s]["p50"], b[s]["cpu"],
                                                    " (host %.0fµs)" % b[s]["cpu_host"] if b[s]["cpu_host"] else "")
                    for s in order),
                    flush=True)
            busy.append(status_while_busy(servers["bridge"], tmp))
            print("run %d  status while busy: p99 %.3f ms (%d requests)" % (i + 1, busy[-1]["p99"], busy[-1]["requests"]),
                  flush=True)
            runs.append(run)
        for s in list(servers):
            servers.pop(s).stop()
        mem = []
        if not args.no_memory:
            mem = memory(tmp, [int(c) for c in args.memory_counts.split(",")])
        text = report(runs, busy, mem, meta, order)
        print()
        print(text)
        if args.write and len(scenarios) == len(SCENARIOS):
            write_results(text, BENCH / "RESULTS.md")
            print("written to %s" % (BENCH / "RESULTS.md"))
        return 0
    finally:
        for s in servers.values():
            s.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
