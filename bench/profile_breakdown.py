#!/usr/bin/env python3
"""Splits the bridge's CPU samples from `perf script` into the parts of one device request.

A sample counts for the first part, in the order below, that any frame of its call stack belongs to: a
malloc under the JSON reader counts as a body parse, a socket write under Beast as HTTP, and a JSON string
written for the live log as part of a log line. Usage: profile_breakdown.py PERF_SCRIPT_OUTPUT REQUESTS HZ
"""
import collections
import re
import sys

# (part, pattern on a frame's symbol or, with "dso:", on its object file).
PARTS = [
    ("log line: session file open/append/close", r"tsb::platform::appendFile|tsb::platform::AppendFile"),
    ("log line: standard output", r"tsb::platform::writeStdout|tsb::platform::\(anonymous namespace\)::writeFd"),
    ("log line: redaction and summaries",
     r"Summarize|redactJSONValue|isSensitiveJSONKey|escapeControls|cutSummary|cutToChars"),
    ("log line: message formatting", r"tsb::formatv|tsb::format<|FmtArg"),
    ("log line: stamps, lock, live list", r"tsb::logging::Logger::|tsb::logging::liveMessage"),
    ("export lookup (dlsym, dladdr)", r"tsb::platform::findSymbol|DllBridge::getProc"),
    ("device call (simulator)", r"dso:libdevicesim"),
    ("device host process: reading, running and answering calls",
     r"tsb::device::runDeviceHost|tsb::device::\(anonymous namespace\)::serve(Calls|Lookups)"),
    ("device host: the call's round trip through the pipe", r"tsb::device::DeviceHost::"),
    ("call shape (slots, buffers)", r"tsb::shapes::|tsb::device::(?!DllBridge|DeviceHost)"),
    ("body parse (JSON reader)", r"tsb::json::parse|tsb::json::decodeString|tsb::json::rawU?[Ii]nt|resultValue"),
    ("JSON answer (writer)", r"tsb::json::write|tsb::http::writeJSON|RecordWriter"),
    ("journal, metrics, request id", r"RequestJournal::|tsb::api::Metrics::|newRequestID|rfc3339Utc|fillRandom"),
    ("thread start per connection", r"pthread_create|std::thread::_M_start_thread|Server::startConnection\([^)]*\)$"),
    ("hand-off to the worker and back",
     r"tsb::device::DllBridge::|tsb::dispatch::|std::__future_base|std::promise|std::future"),
    ("router, middleware, handler glue", r"tsb::http::(?!Server|Connection)|tsb::app::|tsb::api::"),
    ("HTTP read and write (Beast, sockets)", r"boost::beast|boost::asio|tsb::http::Server::Connection|tsb::http::Connection"),
]
OTHER = "other (accept loop, allocator and kernel outside the above)"
COMPILED = [(name, re.compile(p[4:]) if p.startswith("dso:") else re.compile(p), p.startswith("dso:"))
            for name, p in PARTS]
FRAME = re.compile(r"^\s+[0-9a-f]+\s+(.*)\s+\(([^()]*)\)$")


def classify(frames):
    for name, rx, on_dso in COMPILED:
        for sym, dso in frames:
            if rx.search(dso if on_dso else sym):
                return name
    return OTHER


def main():
    path, requests, hz = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    parts = collections.Counter()
    leaves = collections.Counter()
    frames, total = [], 0
    with open(path, errors="replace") as f:
        for line in list(f) + [""]:
            m = FRAME.match(line)
            if m:
                frames.append((m.group(1), m.group(2)))
                continue
            if not line.strip() and frames:
                parts[classify(frames)] += 1
                leaves[frames[0][0].split("+0x")[0]] += 1
                total += 1
                frames = []
    us = 1e6 / hz / requests
    print("| Part of one device request | share of samples | CPU µs per request |")
    print("|---|---|---|")
    for name, _, _ in COMPILED:
        print("| %s | %.1f %% | %.1f |" % (name, 100.0 * parts[name] / total, parts[name] * us))
    print("| %s | %.1f %% | %.1f |" % (OTHER, 100.0 * parts[OTHER] / total, parts[OTHER] * us))
    print("| total | %d samples | %.1f |" % (total, total * us))
    print()
    print("Top leaf symbols (self time):")
    print()
    for sym, n in leaves.most_common(25):
        print("- %.1f %% `%s`" % (100.0 * n / total, sym[:140]))


if __name__ == "__main__":
    main()
