"""The bench's goals table (bench/report.py) from made-up runs: comparisons paired per repeat,
the verdict of each row, what the live channel saw in each run's window, errors per level."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

REPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "report.py")
IDLE_KIB = 20000
T0 = 1_800_000_000_000  # ms since the epoch of the first run


def run_line(label, c, repeat, ttft, chunks_per_s, start, errors=0, busy=0.5):
    ok = c * 20 if c == 1 else c
    return {"label": label, "c": c, "ok": ok - errors, "errors": errors,
            "error_kinds": {"reset": errors} if errors else {},
            "ttft_ms": {"median": ttft, "p99": ttft * 2}, "total_ms": {"median": ttft + 100, "p99": ttft + 200},
            "chunks": chunks_per_s, "wall_s": 1.0, "chunks_per_s": chunks_per_s, "rss_before_kib": IDLE_KIB,
            "rss_max_kib": IDLE_KIB + 5000, "run": repeat, "start_ms": start, "end_ms": start + 1000,
            "load": "1.0", "listen_overflows": 0,
            "threads": {"lumivane": {"busiest": "lumivane-rt", "busy": busy, "cpu": busy}}}


def stamp(ms):
    from datetime import datetime, timezone
    return datetime.fromtimestamp(ms / 1000, tz=timezone.utc).isoformat(timespec="milliseconds").replace("+00:00", "Z")


class Bench:
    """Writes the report's inputs into a temporary directory and runs it."""

    def __init__(self, levels, rss_after_kib=IDLE_KIB + 4000, drops=(), errors=None):
        self.dir = tempfile.TemporaryDirectory()
        self.runs = []
        self.windows = {}
        # Per repeat: the fake direct at 10 ms, nginx adding 2 ms, pass-through adding 1 ms in the
        # first repeat and 5 in the second (median 3: worse than nginx's 2), native adding 1.
        at = T0
        for c in levels:
            for repeat, passthrough_ttft in ((1, 11), (2, 15)):
                for label, ttft, rate in (("direct", 10, 1000), ("nginx", 12, 1000), ("passthrough", passthrough_ttft,
                                          950 if repeat == 1 else 800), ("ndjson", 10, 1000), ("native", 11, 1000)):
                    n = (errors or {}).get((label, c), 0)
                    self.runs.append(run_line(label, c, repeat, ttft, rate, at, errors=n))
                    self.windows[(label, c, repeat)] = (at, at + 1000)
                    at += 2000
        self.drops = [[self.windows[w][0] + 500, 1006] for w in drops]
        self.rss_after_kib = rss_after_kib

    def report(self, publications):
        d = self.dir.name
        with open(f"{d}/runs.jsonl", "w") as f:
            f.writelines(json.dumps(r) + "\n" for r in self.runs)
        ws = {"connected": True, "messages": len(publications), "dropped": bool(self.drops),
              "publications": [[t, stamp(s)] for t, s in publications], "events": [], "drops": self.drops}
        with open(f"{d}/ws.json", "w") as f:
            json.dump(ws, f)
        with open(f"{d}/rss.jsonl", "w") as f:
            f.write(json.dumps({"c": 1000, "wait_s": 30, "at_ms": 0, "rss_kib": self.rss_after_kib,
                                "nginx_rss_kib": 26000, "series": [[0, self.rss_after_kib]]}) + "\n")
        out = subprocess.run([sys.executable, REPORT, f"{d}/runs.jsonl", f"{d}/ws.json", str(IDLE_KIB), "100", "1",
                              f"{d}/bench.json", "", f"{d}/rss.jsonl", "15000"], capture_output=True, text=True)
        if out.returncode != 0:
            raise AssertionError(out.stderr)
        with open(f"{d}/bench.json") as f:
            result = json.load(f)
        self.dir.cleanup()
        return {g["measure"]: g for g in result["goals"]}, result, out.stdout


class GoalsTable(unittest.TestCase):
    def test_comparisons_are_paired_per_repeat_and_judged_against_nginx(self):
        goals, result, text = Bench([1, 100, 1000]).report([])
        ttft = goals["added time to first token, C = 100"]
        # Pass-through added 1 and 5 ms over the direct runs beside them (median 3), nginx 2.
        self.assertEqual(ttft["figures"]["lumivane_ms"], {"passthrough": 3, "native": 1})
        self.assertEqual(ttft["figures"]["nginx_ms"], 2)
        self.assertEqual(ttft["verdict"], {"passthrough": False, "native": True})
        rate = goals["chunks/s relayed, C = 1000"]
        self.assertAlmostEqual(rate["figures"]["ratio"]["passthrough"], 0.875)
        self.assertEqual(rate["verdict"], {"passthrough": False, "native": True})
        self.assertIn("| added time to first token, C = 1 ", text)
        self.assertNotIn("chunks/s relayed, C = 1 ", goals)

    def test_memory_after_the_streams_is_judged_against_idle(self):
        cases = [(IDLE_KIB + 10 * 1024, True), (IDLE_KIB + 10 * 1024 + 1, False), (IDLE_KIB - 500, True)]
        for after, ok in cases:
            with self.subTest(after=after):
                goals, _, _ = Bench([1000], rss_after_kib=after).report([])
                row = goals["RSS 30 s after 1000 streams ended"]
                self.assertEqual(row["verdict"], {"passthrough": ok, "native": ok})

    def test_the_live_channel_is_judged_in_each_run_window(self):
        bench = Bench([1000], drops=[("native", 1000, 2)])
        start, _ = bench.windows[("passthrough", 1000, 1)]
        # Three views in the first pass-through run (the last one 300 ms late), one between runs.
        seen = [(start + 100, start + 90), (start + 400, start + 350), (start + 900, start + 600),
                (start + 1500, start + 1500)]
        goals, result, _ = bench.report(seen)
        row = goals["the live channel during 1000 streams"]
        self.assertEqual(row["verdict"], {"passthrough": True, "native": False})
        live = row["figures"]["passthrough"]
        self.assertEqual((live["publications"], live["max_gap_ms"], live["max_lag_ms"]), (3, 500, 300))
        self.assertEqual(row["figures"]["native"]["drops"], [1006])
        self.assertEqual(result["summary"]["websocket_dropped_during"][0]["during"], "native C=1000 run 2")

    def test_errors_count_per_level_and_only_a_run_up_to_4000_can_pass(self):
        goals, result, text = Bench([1, 4000], errors={("native", 4000): 75}).report([])
        row = goals["errors, C = 1 to 4000"]
        self.assertEqual(row["verdict"], {"passthrough": True, "native": False})
        self.assertEqual(result["summary"]["errors_per_level"]["4000"]["native"], 150)
        self.assertEqual(result["summary"]["largest_error_free_c"]["native"], 1)
        self.assertIn("errors {'reset': 150}", text)
        goals, _, _ = Bench([1, 100]).report([])
        self.assertEqual(goals["errors, C = 1 to 100"]["verdict"], {"passthrough": None, "native": None})


if __name__ == "__main__":
    unittest.main()
