"""Where a perf recording of Lumivane spent its time: shares by thread, by kind of work and the
top symbols (own time, children not counted), short enough to read.

perf_summary.py <perf.data>...   (runs `perf report` on each)
"""
import re
import subprocess
import sys

# Kinds of work, matched on "<dso> <symbol>" in this order; the first match wins.
KINDS = [
    ("JSON (nlohmann parse/dump)", re.compile(r"nlohmann")),
    ("JSON (our writer, UTF-8 check)", re.compile(r"lumivane::json::|is_valid_utf8")),
    ("malloc/free", re.compile(r"\b(_int_malloc|malloc|_int_free|cfree|free|sysmalloc|operator new|operator delete|"
                               r"unlink_chunk[\w.]*|malloc_consolidate|_int_realloc|realloc|tcache\w*)\b")),
    ("memcpy/memmove/memcmp/memchr", re.compile(r"__mem\w+|__str\w+")),
    ("std::string", re.compile(r"basic_string")),
    ("libcurl", re.compile(r"libcurl")),
    ("Asio/Beast", re.compile(r"boost::asio|boost::beast")),
    ("kernel", re.compile(r"\[kernel")),
]


def short(symbol):
    symbol = symbol.replace("nlohmann::json_abi_v3_11_2::", "nlohmann::")
    # Drop template arguments: nested angle brackets, innermost first.
    previous = None
    while previous != symbol:
        previous = symbol
        symbol = re.sub(r"<[^<>]*>", "", symbol)
    return symbol[:110]


def report(path, sort):
    out = subprocess.run(["perf", "report", "-i", path, "--no-children", "--sort", sort, "--stdio", "-g", "none",
                          "--percent-limit", "0"], capture_output=True, text=True).stdout
    rows = []
    for line in out.splitlines():
        m = re.match(r"\s*([\d.]+)%\s+(.*)$", line)
        if m:
            rows.append((float(m.group(1)), m.group(2).strip()))
    return rows


for path in sys.argv[1:]:
    print(f"== {path}")
    threads = report(path, "comm")
    print("threads: " + ", ".join(f"{name} {share:.1f}%" for share, name in threads[:6]))
    symbols = report(path, "dso,sym")
    kinds = {}
    for share, text in symbols:
        kind = next((name for name, pattern in KINDS if pattern.search(text)), "other (ours, libc, libstdc++)")
        kinds[kind] = kinds.get(kind, 0.0) + share
    print("kinds: " + ", ".join(f"{k} {v:.1f}%" for k, v in sorted(kinds.items(), key=lambda kv: -kv[1])))
    print("top symbols:")
    for share, text in symbols[:25]:
        parts = text.split(None, 2)
        dso, symbol = (parts[0], parts[-1]) if len(parts) == 3 else (text, "")
        print(f"  {share:5.1f}%  {dso[:20]:<20} {short(symbol.removeprefix('[.] ').removeprefix('[k] '))}")
