"""The goals table, the runs and the JSON file of scripts/bench, from the load client's lines.

report.py <runs.jsonl> <ws.json> <idle rss KiB> <tokens> <chunk> <out.json> [starts.jsonl]
          [rss.jsonl] [idle nginx rss KiB]

Each line of runs.jsonl is one run of one path at one level (repeat `run`, with its start and
end in ms since the epoch). A level run several times is shown as the median of its runs; a
figure compared with another path (added time to first token, chunks/s ratio) is taken within
each repeat first, so the two sides of a comparison come from neighbouring runs.
"""
import json
import os
import statistics
import sys
from datetime import datetime

runs_path, ws_path, idle_rss, tokens, chunk, out_path = sys.argv[1:7]
starts_path = sys.argv[7] if len(sys.argv) > 7 else None
rss_path = sys.argv[8] if len(sys.argv) > 8 else None
idle_nginx_rss = int(sys.argv[9]) if len(sys.argv) > 9 and sys.argv[9] else 0
idle_rss = int(idle_rss)
runs = [json.loads(line) for line in open(runs_path) if line.strip()]
try:
    ws = json.load(open(ws_path))
except (OSError, ValueError):
    ws = {"connected": False, "dropped": None}
rss = None
if rss_path:
    try:
        lines = [json.loads(line) for line in open(rss_path) if line.strip()]
        rss = lines[-1] if lines else None
    except (OSError, ValueError):
        rss = None

# The goals: the levels the table shows added time to first token for, those it shows the
# chunk rate for, and the memory allowed over idle once the streams ended.
TTFT_LEVELS = (1, 100, 1000)
RATE_LEVELS = (100, 1000)
RSS_ALLOWANCE_KIB = 10 * 1024
ERROR_FREE_UP_TO = 4000

# The baseline each path is compared with: the same stream straight from the fake.
BASELINE = {"nginx": "direct", "passthrough": "direct", "native": "ndjson"}
LUMIVANE = ("passthrough", "native")
# The process that serves each proxied path.
SERVER = {"nginx": "nginx", "passthrough": "lumivane", "native": "lumivane"}

groups = {}
for r in runs:
    groups.setdefault((r["label"], r["c"]), []).append(r)
levels = sorted({r["c"] for r in runs})
paths = []
for r in runs:
    if r["label"] not in paths:
        paths.append(r["label"])
lumivane_paths = [p for p in LUMIVANE if p in paths]


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def by_run(path, c):
    return {r.get("run", 1): r for r in groups.get((path, c), [])}


def paired(path, other, c, figure):
    """figure(run of path, run of other) for each repeat where both ran cleanly; their median."""
    mine, theirs = by_run(path, c), by_run(other, c)
    values = []
    for k, r in mine.items():
        o = theirs.get(k)
        if o is not None and r["ok"] and o["ok"]:
            values.append(figure(r, o))
    return median(values)


def added_ttft(path, c, key="median"):
    base = BASELINE.get(path)
    if base is None:
        return None
    return paired(path, base, c, lambda r, o: r["ttft_ms"][key] - o["ttft_ms"][key])


def rate_ratio(path, c):
    return paired(path, "nginx", c,
                  lambda r, o: r["chunks_per_s"] / o["chunks_per_s"] if o["chunks_per_s"] else None)


rows = []
for c in levels:
    for p in paths:
        group = groups.get((p, c))
        if not group:
            continue
        kinds = {}
        for r in group:
            for k, n in r["error_kinds"].items():
                kinds[k] = kinds.get(k, 0) + n
        row = {
            "path": p,
            "c": c,
            "runs": len(group),
            "ok": sum(r["ok"] for r in group),
            "errors": sum(r["errors"] for r in group),
            "error_kinds": kinds,
            "ttft_median_ms": median([r["ttft_ms"]["median"] for r in group if r["ok"]]),
            "ttft_p99_ms": median([r["ttft_ms"]["p99"] for r in group if r["ok"]]),
            "end_median_ms": median([r["total_ms"]["median"] for r in group if r["ok"]]),
            "chunks_per_s": median([r["chunks_per_s"] for r in group]),
            "wall_s": median([r["wall_s"] for r in group]),
            "load": [r.get("load") for r in group],
            "listen_overflows": sum(r.get("listen_overflows", 0) for r in group),
            # How busy the serving process's busiest thread and the fake's were (share of the run).
            "server_busy": median([r.get("threads", {}).get(SERVER.get(p, ""), {}).get("busy") for r in group]),
            "server_cpu": median([r.get("threads", {}).get(SERVER.get(p, ""), {}).get("cpu") for r in group]),
            "fake_busy": median([r.get("threads", {}).get("fake", {}).get("busy") for r in group]),
            # The server's CPU time per relayed chunk (all its threads): unlike the rates, it holds
            # on a machine too busy to give any thread a whole core.
            "server_us_per_chunk": median([r["threads"][SERVER[p]]["cpu"] / r["chunks_per_s"] * 1e6
                                           for r in group if p in SERVER and r.get("chunks_per_s")
                                           and SERVER[p] in r.get("threads", {})]),
            "added_ttft_median_ms": added_ttft(p, c),
            "added_ttft_p99_ms": added_ttft(p, c, "p99"),
        }
        if p in LUMIVANE:
            rss_max = max((r.get("rss_max_kib") or 0) for r in group)
            if rss_max:
                row["rss_max_kib"] = rss_max
                row["rss_per_stream_kib"] = round((rss_max - idle_rss) / c, 1)
        rows.append(row)
row_of = {(row["path"], row["c"]): row for row in rows}

# ---- The live channel: what the dashboard stand-in saw during each run ----


def parse_stamp(text):
    try:
        return datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp() * 1000
    except ValueError:
        return None


publications = ws.get("publications") or []
event_times = ws.get("events") or []


def channel_during(run):
    """Publications and events that arrived while `run` ran, the longest wait between two
    publications, and how late the latest-arriving one was against its own stamp."""
    lo, hi = run["start_ms"], run["end_ms"]
    seen = [(t, parse_stamp(s)) for t, s in publications if lo <= t <= hi]
    gaps = [b[0] - a[0] for a, b in zip(seen, seen[1:])]
    lags = [t - s for t, s in seen if s is not None]
    return {
        "drops": [code for t, code in ws.get("drops") or [] if lo <= t <= hi + 1000],
        "publications": len(seen),
        "events": sum(1 for t in event_times if lo <= t <= hi),
        "max_gap_ms": max(gaps) if gaps else None,
        "max_lag_ms": round(max(lags)) if lags else None,
    }


# Each drop of the live channel and the run it happened in: the last one started before it.
ws_dropped_during = []
for at, code in ws.get("drops") or []:
    during = None
    for r in sorted(runs, key=lambda r: r.get("start_ms", 0)):
        if r.get("start_ms", 0) <= at:
            during = f"{r['label']} C={r['c']} run {r.get('run', 1)}"
    ws_dropped_during.append({"at_ms": at, "code": code, "during": during})
for row in rows:
    if row["path"] in LUMIVANE and publications is not None and "start_ms" in groups[(row["path"], row["c"])][0]:
        during = [channel_during(r) for r in groups[(row["path"], row["c"])]]
        row["live_channel"] = {
            "drops": [code for d in during for code in d["drops"]],
            "publications": sum(d["publications"] for d in during),
            "events": sum(d["events"] for d in during),
            "max_gap_ms": max((d["max_gap_ms"] for d in during if d["max_gap_ms"] is not None), default=None),
            "max_lag_ms": max((d["max_lag_ms"] for d in during if d["max_lag_ms"] is not None), default=None),
        }

# ---- The goals table ----


def cell(v, fmt="{:.1f}"):
    return "-" if v is None else fmt.format(v)


def ms(v):
    return "-" if v is None else f"{v:+.1f} ms" if abs(v) >= 10 else f"{v:+.2f} ms"


def verdict(ok):
    return "-" if ok is None else ("pass" if ok else "FAIL")


goals = []


def goal(measure, values, nginx, target, verdicts, figures):
    goals.append({"measure": measure, "lumivane": dict(zip(lumivane_paths, values)), "nginx": nginx,
                  "goal": target, "verdict": dict(zip(lumivane_paths, verdicts)), "figures": figures})


for c in TTFT_LEVELS:
    if c not in levels:
        continue
    theirs = added_ttft("nginx", c)
    mine = [added_ttft(p, c) for p in lumivane_paths]
    goal(f"added time to first token, C = {c}", [ms(v) for v in mine], ms(theirs), "<= nginx's",
         [None if v is None or theirs is None else v <= theirs for v in mine],
         {"lumivane_ms": dict(zip(lumivane_paths, mine)), "nginx_ms": theirs})
for c in RATE_LEVELS:
    if c not in levels:
        continue
    mine = [rate_ratio(p, c) for p in lumivane_paths]
    rate = row_of.get(("nginx", c), {}).get("chunks_per_s")
    goal(f"chunks/s relayed, C = {c}", ["-" if v is None else f"{v:.2f}x" for v in mine],
         "1x" if rate else "-", ">= 0.9x", [None if v is None else v >= 0.9 for v in mine],
         {"ratio": dict(zip(lumivane_paths, mine)), "nginx_chunks_per_s": rate,
          "lumivane_chunks_per_s": {p: row_of.get((p, c), {}).get("chunks_per_s") for p in lumivane_paths}})
for c in RATE_LEVELS:
    if c not in levels:
        continue
    mine = [row_of.get((p, c), {}).get("server_us_per_chunk") for p in lumivane_paths]
    theirs = row_of.get(("nginx", c), {}).get("server_us_per_chunk")
    goal(f"server CPU per chunk, C = {c}", [cell(v, "{:.1f} us") for v in mine], cell(theirs, "{:.1f} us"),
         "(what bounds the rate)", [None for _ in mine], {"lumivane_us": dict(zip(lumivane_paths, mine)),
                                                          "nginx_us": theirs})
if rss is not None:
    series = [kib for _, kib in rss.get("series", [])]
    after = rss["rss_kib"]
    first = rss.get("series", [[None]])[0][0] if series else None
    levels_text = (f", {series[0] / 1024:.0f} {(first - rss['ended_ms']) / 1000:.0f} s after"
                   if series and rss.get("ended_ms") else "")
    text = f"{after / 1024:.1f} MB (idle {idle_rss / 1024:.1f}{levels_text})"
    nginx_text = (f"{rss['nginx_rss_kib'] / 1024:.1f} MB (idle {idle_nginx_rss / 1024:.1f})"
                  if rss.get("nginx_rss_kib") else "-")
    ok = after - idle_rss <= RSS_ALLOWANCE_KIB
    goal(f"RSS {rss['wait_s']} s after {rss['c']} streams ended", [text] * len(lumivane_paths), nginx_text,
         "within 10 MB of idle", [ok] * len(lumivane_paths),
         {"rss_kib": after, "idle_kib": idle_rss, "series_kib": series, "nginx_rss_kib": rss.get("nginx_rss_kib"),
          "nginx_idle_kib": idle_nginx_rss})
channel_c = rss["c"] if rss is not None else max(levels)
if channel_c in levels and ws.get("connected") is not None:
    texts, oks, figures = [], [], {}
    for p in lumivane_paths:
        live = row_of.get((p, channel_c), {}).get("live_channel")
        if live is None:
            texts.append("-")
            oks.append(None)
            continue
        drops = live["drops"]
        state = f"dropped {len(drops)}x ({drops[0]})" if drops else "not dropped"
        texts.append(f"{state}, {live['publications']} views, gap<={cell(live['max_gap_ms'], '{:.0f}')}ms, "
                     f"lag<={cell(live['max_lag_ms'], '{:.0f}')}ms")
        oks.append(bool(ws.get("connected")) and state == "not dropped" and live["publications"] > 0)
        figures[p] = dict(live, state=state)
    goal(f"the live channel during {channel_c} streams", texts, "-", "never dropped", oks, figures)
error_levels = [c for c in levels if c <= ERROR_FREE_UP_TO]
if error_levels:
    top = max(error_levels)
    counts = {p: sum(row_of[(p, c)]["errors"] for c in error_levels if (p, c) in row_of) for p in paths}
    goal(f"errors, C = 1 to {top}", [str(counts[p]) for p in lumivane_paths], str(counts.get("nginx", "-")),
         f"none up to C = {ERROR_FREE_UP_TO}",
         [counts[p] == 0 if top >= ERROR_FREE_UP_TO else (None if counts[p] == 0 else False) for p in lumivane_paths],
         {"errors": counts, "up_to_c": top})

largest_ok = {}
for p in paths:
    best = 0
    for c in levels:
        if (p, c) not in row_of:
            continue
        if row_of[(p, c)]["errors"] != 0:
            break
        best = c
    largest_ok[p] = best

summary = {
    "cores": os.cpu_count(),
    "load_average": open("/proc/loadavg").read().split()[:3],
    "tokens_per_stream": int(tokens),
    "events_per_write": int(chunk),
    "repeats": max((r.get("run", 1) for r in runs), default=1),
    "idle_rss_kib": idle_rss,
    "idle_nginx_rss_kib": idle_nginx_rss,
    "largest_error_free_c": largest_ok,
    "errors_per_level": {c: {p: row_of[(p, c)]["errors"] for p in paths if (p, c) in row_of} for c in levels},
    "rss_after": rss,
    "rss_per_stream_kib_at_1000": {
        p: row_of.get((p, 1000), {}).get("rss_per_stream_kib") for p in lumivane_paths
    },
    "websocket": {k: v for k, v in ws.items() if k not in ("publications", "events", "drops")},
    "websocket_publications": len(publications),
    "websocket_dropped_for_lag": bool(ws.get("dropped")),
    "websocket_dropped_during": ws_dropped_during,
}
json.dump({"summary": summary, "goals": goals, "runs": rows, "raw_runs": runs}, open(out_path, "w"), indent=2)

# ---- Printing ----

loads = [r.get("load") for r in runs if r.get("load")]
print(f"Streaming chats on loopback: {tokens} tokens per stream, {chunk} event(s) per write, "
      f"{summary['cores']} cores, {summary['repeats']} run(s) per level, "
      f"load {min(loads, key=float) if loads else '?'}-{max(loads, key=float) if loads else '?'} during the runs")
print()
headers = ["measure"] + [f"Lumivane {p}" for p in lumivane_paths] + ["nginx proxy", "goal"] + \
          [f"{p}" for p in lumivane_paths]
table = [headers]
for g in goals:
    table.append([g["measure"]] + [g["lumivane"][p] for p in lumivane_paths] + [g["nginx"], g["goal"]] +
                 [verdict(g["verdict"][p]) for p in lumivane_paths])
widths = [max(len(str(line[i])) for line in table) for i in range(len(headers))]
for n, line in enumerate(table):
    print("| " + " | ".join(str(v).ljust(w) for v, w in zip(line, widths)) + " |")
    if n == 0:
        print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
print("(added time to first token: the median's excess over the fake served directly; native over")
print(" its NDJSON. Ratios and excesses are taken per repeat against the neighbouring run, then the median.")
print(" Live channel: status views received during the runs, the longest wait between two, and how late")
print(" one arrived after its own updated_at; the server publishes at most one per 50 ms.)")
print()


print(f"{'path':<12}{'C':>6}{'ok':>7}{'err':>5}{'TTFT med':>10}{'p99':>9}{'+med':>9}{'+p99':>9}"
      f"{'end med':>9}{'chunks/s':>10}{'KiB/str':>9}{'lstnovf':>8}{'srv':>6}{'cpu':>6}{'us/ch':>6}{'fake':>6}  load")
for row in rows:
    print(f"{row['path']:<12}{row['c']:>6}{row['ok']:>7}{row['errors']:>5}"
          f"{cell(row['ttft_median_ms'], '{:.2f}'):>10}{cell(row['ttft_p99_ms']):>9}"
          f"{cell(row.get('added_ttft_median_ms'), '{:+.2f}'):>9}{cell(row.get('added_ttft_p99_ms'), '{:+.1f}'):>9}"
          f"{cell(row['end_median_ms']):>9}{cell(row['chunks_per_s'], '{:.0f}'):>10}"
          f"{cell(row.get('rss_per_stream_kib')):>9}{row['listen_overflows']:>8}"
          f"{cell(row['server_busy'], '{:.2f}'):>6}{cell(row['server_cpu'], '{:.2f}'):>6}"
          f"{cell(row['server_us_per_chunk']):>6}"
          f"{cell(row['fake_busy'], '{:.2f}'):>6}  {','.join(map(str, row['load']))}"
          + (f"  errors {row['error_kinds']}" if row['errors'] else ""))
print("(+med/+p99: added TTFT in ms over direct; native over ndjson. KiB/str: (RSS under load - idle) / C;")
print(" lstnovf: listen queue overflows during the run, each a connection the client retried a second later;")
print(" srv: share of the run the server's busiest thread was on a CPU, cpu: all its threads in cores,")
print(" us/ch: the server's CPU time per relayed chunk in microseconds;")
print(" fake: the same for the fake model server's thread: near 1.00 it is what bounds the figure)")
print("errors per level: " + "; ".join(
    f"C={c} " + ", ".join(f"{p} {n}" for p, n in summary["errors_per_level"][c].items()) for c in levels))
print(f"largest error-free C: {largest_ok}")
print(f"idle RSS: {idle_rss} KiB; RSS per stream at C=1000: {summary['rss_per_stream_kib_at_1000']}")
print(f"WebSocket client: connected={ws.get('connected')} messages={ws.get('messages')} "
      f"publications={len(publications)} "
      f"drops={[(d['during'], d['code']) for d in ws_dropped_during]}")
print(f"JSON: {out_path}")
