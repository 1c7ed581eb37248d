"""The table and the JSON file of scripts/bench, from the load client's lines.

report.py <runs.jsonl> <ws.json> <idle rss KiB> <tokens> <chunk> <out.json> [starts.jsonl]
"""
import json
import os
import sys

runs_path, ws_path, idle_rss, tokens, chunk, out_path = sys.argv[1:7]
idle_rss = int(idle_rss)
runs = [json.loads(line) for line in open(runs_path) if line.strip()]
try:
    ws = json.load(open(ws_path))
except (OSError, ValueError):
    ws = {"connected": False, "dropped": None}

# The run during which the WebSocket client was dropped: the last one started before it.
ws_dropped_during = None
if len(sys.argv) > 7 and ws.get("closed_at_ms"):
    for line in open(sys.argv[7]):
        if line.strip():
            start = json.loads(line)
            if start["start_ms"] <= ws["closed_at_ms"]:
                ws_dropped_during = f"{start['path']} C={start['c']}"

# The baseline each path is compared with: the same stream straight from the fake.
BASELINE = {"nginx": "direct", "passthrough": "direct", "native": "ndjson"}
LUMIVANE = ("passthrough", "native")

by = {(r["label"], r["c"]): r for r in runs}
levels = sorted({r["c"] for r in runs})
paths = []
for r in runs:
    if r["label"] not in paths:
        paths.append(r["label"])

rows = []
for c in levels:
    for p in paths:
        r = by.get((p, c))
        if r is None:
            continue
        row = {
            "path": p,
            "c": c,
            "ok": r["ok"],
            "errors": r["errors"],
            "error_kinds": r["error_kinds"],
            "ttft_median_ms": r["ttft_ms"]["median"],
            "ttft_p99_ms": r["ttft_ms"]["p99"],
            "end_median_ms": r["total_ms"]["median"],
            "chunks_per_s": r["chunks_per_s"],
            "wall_s": r["wall_s"],
        }
        base = by.get((BASELINE.get(p, ""), c))
        if base is not None and r["ok"] and base["ok"]:
            row["added_ttft_median_ms"] = round(r["ttft_ms"]["median"] - base["ttft_ms"]["median"], 3)
            row["added_ttft_p99_ms"] = round(r["ttft_ms"]["p99"] - base["ttft_ms"]["p99"], 3)
        if p in LUMIVANE and r.get("rss_max_kib"):
            row["rss_max_kib"] = r["rss_max_kib"]
            row["rss_per_stream_kib"] = round((r["rss_max_kib"] - idle_rss) / c, 1)
        rows.append(row)

largest_ok = {}
for p in paths:
    ok = [c for c in levels if (p, c) in by and by[(p, c)]["errors"] == 0]
    # The largest C below which every measured level was error-free.
    best = 0
    for c in levels:
        if (p, c) not in by:
            continue
        if by[(p, c)]["errors"] != 0:
            break
        best = c
    largest_ok[p] = best

summary = {
    "cores": os.cpu_count(),
    "load_average": open("/proc/loadavg").read().split()[:3],
    "tokens_per_stream": int(tokens),
    "events_per_write": int(chunk),
    "idle_rss_kib": idle_rss,
    "largest_error_free_c": largest_ok,
    "rss_per_stream_kib_at_1000": {
        p: next((row.get("rss_per_stream_kib") for row in rows if row["path"] == p and row["c"] == 1000), None)
        for p in LUMIVANE
        if p in paths
    },
    "websocket": ws,
    "websocket_dropped_for_lag": bool(ws.get("dropped")),
    "websocket_dropped_during": ws_dropped_during,
}
json.dump({"summary": summary, "runs": rows}, open(out_path, "w"), indent=2)


def cell(v, fmt="{:.1f}"):
    return "-" if v is None else fmt.format(v)


print(f"Streaming chats on loopback: {tokens} tokens per stream, {chunk} event(s) per write, "
      f"{summary['cores']} cores, load {' '.join(summary['load_average'])}")
print(f"{'path':<12}{'C':>6}{'ok':>6}{'err':>5}{'TTFT med':>10}{'p99':>9}{'+med':>9}{'+p99':>9}"
      f"{'end med':>9}{'chunks/s':>10}{'KiB/str':>9}")
for row in rows:
    print(f"{row['path']:<12}{row['c']:>6}{row['ok']:>6}{row['errors']:>5}"
          f"{cell(row['ttft_median_ms'], '{:.2f}'):>10}{cell(row['ttft_p99_ms']):>9}"
          f"{cell(row.get('added_ttft_median_ms'), '{:+.2f}'):>9}{cell(row.get('added_ttft_p99_ms'), '{:+.1f}'):>9}"
          f"{cell(row['end_median_ms']):>9}{cell(row['chunks_per_s'], '{:.0f}'):>10}"
          f"{cell(row.get('rss_per_stream_kib')):>9}"
          + (f"  {row['error_kinds']}" if row['errors'] else ""))
print("(+med/+p99: added TTFT in ms over direct; native over ndjson. KiB/str: (RSS under load - idle) / C)")
print(f"largest error-free C: {largest_ok}")
print(f"idle RSS: {idle_rss} KiB; RSS per stream at C=1000: {summary['rss_per_stream_kib_at_1000']}")
print(f"WebSocket client: connected={ws.get('connected')} messages={ws.get('messages')} "
      f"dropped={ws.get('dropped')} close_code={ws.get('close_code')} during={ws_dropped_during}")
print(f"JSON: {out_path}")
