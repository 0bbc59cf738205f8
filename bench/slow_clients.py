#!/usr/bin/env python3
"""Slow and greedy clients against a staged bridge: what a till sees while they hold their connections, and
the bridge's memory while live log clients read nothing.

    bench/slow_clients.py DIST [--seconds 15]

DIST is a staged bridge folder (dist/linux). The bridge runs from a copy in a temporary folder with its
default limits. Each lock-out scenario opens 256 connections, from one address or spread over 16, and a till
on another loopback address asks GET /api/status and a noargs device call every half second; the table gives
how many of its answers were 200, the worst answer time, and the first second in which it was served.
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

ATTACKERS = 256


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connect(port, source, rcvbuf=0):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind((source, 0))
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    return s


def exchange(port, source, request, timeout=20):
    """One request on a fresh connection from `source`: (status, seconds); status 0 when nothing came."""
    start = time.monotonic()
    try:
        s = connect(port, source)
        s.settimeout(timeout)
        s.sendall(request)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.1 ") else 0
    except OSError:
        status = 0
    return status, time.monotonic() - start


STATUS = b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
PING_BODY = b'{"export":"FP3_Ping","signature":"noargs"}'
PING = (b"POST /api/device/request HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        b"Connection: close\r\nContent-Length: " + str(len(PING_BODY)).encode() + b"\r\n\r\n" + PING_BODY)
UPGRADE = (b"GET /ws/logs HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")


class Attack:
    """256 connections of one kind, kept (and re-opened when the bridge closes them) until stop()."""

    def __init__(self, port, kind, addresses):
        self.port, self.kind, self.addresses = port, kind, addresses
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self.hold, args=(i,), daemon=True) for i in range(ATTACKERS)]

    def start(self):
        for t in self.threads:
            t.start()
        time.sleep(2)

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(timeout=5)

    def hold(self, i):
        source = "127.0.1.%d" % (1 + i % self.addresses)
        while not self.stopping.is_set():
            try:
                s = connect(self.port, source, rcvbuf=4096 if self.kind in ("non-reading", "live log") else 0)
                if self.kind == "drip":
                    s.sendall(b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Drip: ")
                    while not self.stopping.wait(1):
                        s.sendall(b"x")
                        if s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] != 1:
                            break
                    s.close()
                elif self.kind == "non-reading":
                    s.sendall(b"GET /web/app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * 400)
                    self.wait_closed(s)
                elif self.kind == "live log":
                    s.sendall(UPGRADE)
                    self.wait_closed(s)
                else:
                    self.wait_closed(s)
            except OSError:
                pass
            self.stopping.wait(0.2)

    def wait_closed(self, s):
        # Never reads; the connection's TCP state says when the bridge has closed it (no longer ESTABLISHED),
        # and the attacker opens another.
        while not self.stopping.wait(0.5):
            if s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] != 1:
                s.close()
                return


def till(port, seconds):
    results = []
    end = time.monotonic() + seconds
    start = time.monotonic()
    while time.monotonic() < end:
        for req in (STATUS, PING):
            status, took = exchange(port, "127.0.0.200", req)
            results.append((time.monotonic() - start, status, took))
        time.sleep(0.5)
    return results


def summary(results):
    ok = [r for r in results if r[1] == 200]
    first = min((r[0] for r in ok), default=None)
    worst = max(r[2] for r in results)
    return "%d/%d" % (len(ok), len(results)), "%.2f s" % worst, ("%.1f s" % first) if first is not None else "never"


def rss_kb(pid, field="VmRSS"):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def start_bridge(dist, folder):
    shutil.copytree(dist, folder, dirs_exist_ok=True)
    port = free_port()
    settings_path = os.path.join(folder, "appsettings.json")
    with open(settings_path) as f:
        settings = json.load(f)
    settings.setdefault("Server", {})["Port"] = port
    with open(settings_path, "w") as f:
        json.dump(settings, f)
    exe = os.path.join(folder, "TembrixSarvelion")
    proc = subprocess.Popen([exe], cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc, port
        except OSError:
            time.sleep(0.1)
    raise SystemExit("the bridge did not listen")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dist")
    ap.add_argument("--seconds", type=float, default=15)
    args = ap.parse_args()
    print("| attack (256 connections) | addresses | till answers 200 | worst answer | first 200 after |")
    print("|---|---|---|---|---|")
    for kind in ("silent", "drip", "non-reading", "live log"):
        for addresses in (1, 16):
            with tempfile.TemporaryDirectory() as tmp:
                proc, port = start_bridge(args.dist, tmp)
                try:
                    attack = Attack(port, kind, addresses)
                    attack.start()
                    row = summary(till(port, args.seconds))
                    attack.stop()
                finally:
                    proc.terminate()
                    proc.wait(timeout=30)
            print("| %s | %d | %s | %s | %s |" % ((kind, addresses) + row), flush=True)

    # Memory: ten live log clients that never read while long lines are logged.
    with tempfile.TemporaryDirectory() as tmp:
        proc, port = start_bridge(args.dist, tmp)
        try:
            readers = []
            for _ in range(10):
                s = connect(port, "127.0.0.1", rcvbuf=4096)
                s.sendall(UPGRADE)
                readers.append(s)
            time.sleep(1)
            before = rss_kb(proc.pid)
            pad = "p" * 8000
            body = json.dumps({"export": "FP3_NoSuchExport", "signature": "noargs", "pad": pad}).encode()
            req = (b"POST /api/device/request HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                   b"Connection: close\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
            for _ in range(4000):
                exchange(port, "127.0.0.2", req)
            time.sleep(1)
            print()
            print("| 10 non-reading live log clients, 4000 requests logged with 8 KB lines | VmRSS before | "
                  "VmRSS after | VmHWM |")
            print("|---|---|---|---|")
            print("| | %d MB | %d MB | %d MB |" % (before // 1024, rss_kb(proc.pid) // 1024,
                                                  rss_kb(proc.pid, "VmHWM") // 1024))
        finally:
            proc.terminate()
            proc.wait(timeout=30)


if __name__ == "__main__":
    sys.exit(main())
