#!/usr/bin/env python3
"""Memory and start-up time of the call record behind Idempotency-Key, over a staged Linux bridge.

Usage: bench/call_record.py DIST [--work FOLDER]

Copies DIST (a staged dist/linux) into a temporary folder and measures:
  - VmRSS and the size of data/calls.log after 25 keyed requests whose export name is 4 MiB long;
  - start-up (process start until GET /api/status answers) and peak RSS (VmHWM) over the record those
    requests leave with the bridge of DIST; the record of a bridge that refused them is replaced by one such
    record taken earlier in the same folder, when there is one (--record);
  - the same over 5 MB of blank lines and over 100 000 live keys with ordinary answers.
"""
import argparse
import http.client
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import zlib


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dist")
    parser.add_argument("--work", help="folder to run in (default: a new temporary folder)")
    parser.add_argument("--record", help="a record of 25 keys with 4 MiB export names, for the restart figure")
    args = parser.parse_args()
    work = args.work or tempfile.mkdtemp(prefix="tsb-record-bench-")
    shutil.rmtree(work, ignore_errors=True)
    shutil.copytree(args.dist, work, symlinks=True)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with open(os.path.join(work, "appsettings.json"), "w") as f:
        json.dump({"Server": {"Port": port}, "Dll": {"Path": "dlls/sim/libdevicesim.so"}}, f)
    record = os.path.join(work, "data", "calls.log")

    def start():
        began = time.monotonic()
        p = subprocess.Popen([os.path.join(work, "TembrixSarvelion")], cwd=work, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        while p.poll() is None:
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
                c.request("GET", "/api/status")
                c.getresponse().read()
                c.close()
                return p, time.monotonic() - began
            except OSError:
                time.sleep(0.02)
        raise SystemExit("the bridge ended during start-up")

    def status(pid, field):
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1]) // 1024

    def stop(p):
        peak = status(p.pid, "VmHWM")
        p.send_signal(2)
        p.wait(timeout=120)
        return peak

    p, _ = start()
    body = json.dumps({"export": "X" * (4 << 20), "signature": "noargs"})
    answers = set()
    for i in range(25):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        c.request("POST", "/api/device/request", body, {"Idempotency-Key": f"big-{i}"})
        r = c.getresponse()
        r.read()
        answers.add(r.status)
        c.close()
    size = os.path.getsize(record) / 1e6 if os.path.exists(record) else 0
    print(f"25 keyed requests, 4 MiB export: answers {sorted(answers)}, VmRSS {status(p.pid, 'VmRSS')} MB, "
          f"calls.log {size:.1f} MB")
    stop(p)
    if args.record and size < 100:
        shutil.copy(args.record, record)
    p, took = start()
    print(f"start-up over a record of {os.path.getsize(record) / 1e6:.0f} MB: {took:.2f} s, peak RSS {stop(p)} MB")

    with open(record, "w") as f:
        f.write("\n" * (5 << 20))
    p, took = start()
    print(f"start-up over 5 MB of blank lines: {took:.2f} s, peak RSS {stop(p)} MB")

    now = int(time.time() * 1000)
    answer = json.dumps({"success": True, "returnCode": 0, "requestId": "0123456789abcdef", "elapsed_ms": 3,
                         "result": {"text": "A" * 200}}) + "\n"
    with open(record, "w") as f:
        def line(rec):
            text = json.dumps(rec, separators=(",", ":"))
            f.write("%08x %s\n" % (zlib.crc32(text.encode()), text))
        for i in range(100000):
            key = f"sale-{i:08d}"
            line({"export": "FP3_Ping", "fingerprint": "0" * 64, "key": key, "record": "started",
                  "requestId": "0123456789abcdef", "signature": "noargs", "time": now})
            line({"body": answer, "key": key, "record": "finished", "status": 200, "time": now})
    p, took = start()
    print(f"start-up over 100 000 live keys ({os.path.getsize(record) / 1e6:.0f} MB): {took:.2f} s, "
          f"peak RSS {stop(p)} MB")
    if not args.work:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
