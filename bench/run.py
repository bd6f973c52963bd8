"""Benchmark of brellum.memory.corlune against its floor, baselines and peers.

    python bench/run.py [--quick] [--json FILE] [--only REGEX] [--no-threads] [--[no-]scaling] [--no-native]
                        [--native-threads N]

Prints the tables; `--json FILE` also writes every figure and every sample.
`make bench` builds the package and the floor and runs this (see
docs/benchmarks.md).
"""

from __future__ import annotations

import argparse
import gc
import importlib
import importlib.metadata
import json
import os
import platform
import re
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import build_floor  # noqa: E402
import cases  # noqa: E402
import harness  # noqa: E402
import native_threads  # noqa: E402

PEERS = ("cereggii", "atomicx", "atomics", "fastcounter", "ft_utils")

SETTINGS = {
    "full": {"rounds": 15, "sample_ms": 10.0, "thread_rounds": 9, "thread_trial_s": 0.1, "thread_bursts": 40},
    "quick": {"rounds": 5, "sample_ms": 2.0, "thread_rounds": 5, "thread_trial_s": 0.02, "thread_bursts": 16},
}


# ---------------------------------------------------------------------------
# Machine and environment


def machine() -> dict:
    info: dict = {
        "python": sys.version.split()[0],
        "implementation": platform.python_implementation(),
        "kernel": platform.release(),
        "compiler": build_floor.compiler_version(),
        "logical_cpus": os.cpu_count(),
        "allowed_cpus": sorted(os.sched_getaffinity(0)),
    }
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True, timeout=10).stdout
    except (OSError, subprocess.SubprocessError):
        out = ""
    fields = {}
    for line in out.splitlines():
        key, _, value = line.partition(":")
        fields[key.strip()] = value.strip()
    info["cpu_model"] = fields.get("Model name", platform.processor() or "unknown")
    for key, name in [("Core(s) per socket", "cores_per_socket"), ("Socket(s)", "sockets"),
                      ("Thread(s) per core", "threads_per_core"), ("Hypervisor vendor", "hypervisor"),
                      ("CPU max MHz", "max_mhz")]:
        if key in fields:
            info[name] = fields[key]
    return info


def load_peers() -> tuple[dict, dict, dict]:
    """Imports each peer library; returns (modules, versions, absent reasons)."""
    status_file = Path(sys.prefix) / "peers.json"  # written by install_peers.py
    install_status = json.loads(status_file.read_text()) if status_file.exists() else {}
    modules, versions, absent = {}, {}, {}
    for name in PEERS:
        try:
            modules[name] = importlib.import_module(name)
            versions[name] = importlib.metadata.version(name)
        except Exception as exc:  # any failure to import makes the peer absent
            reason = f"{type(exc).__name__}: {exc}"
            if name in install_status and install_status[name] != "installed":
                reason = f"{install_status[name]}; {reason}"
            absent[name] = reason
    return modules, versions, absent


# ---------------------------------------------------------------------------
# Formatting


def fmt_ns(v: float) -> str:
    return f"{v:8.1f}" if v < 1e4 else f"{v:8.0f}"


def fmt_ratio(s: harness.Summary) -> str:
    return f"{s.median:5.2f} ({s.q1:4.2f}-{s.q3:4.2f})"


def verdict(passed: bool | None) -> str:
    return "" if passed is None else ("pass" if passed else "MISS")


def target_cell(target: float | None, sign: str) -> str:
    return "" if target is None else f"{sign}{target:.2f}"


def exact_counts(e: dict) -> str:
    """The exact-counts cell of a thread figure: which implementations miscounted."""
    inexact = [i for i, ok in e["exact"].items() if not ok]
    return "all" if not inexact else "NOT " + ",".join(inexact)


def table(headers: list[str], lines: list[list[str]], align: str) -> str:
    widths = [max(len(h), *(len(line[i]) for line in lines)) if lines else len(h) for i, h in enumerate(headers)]

    def render(cells):
        out = []
        for cell, width, a in zip(cells, widths, align):
            out.append(cell.ljust(width) if a == "l" else cell.rjust(width))
        return "  ".join(out).rstrip()

    rule = "  ".join("-" * w for w in widths)
    return "\n".join([render(headers), rule, *(render(line) for line in lines)])


def median(values: list[float]) -> float:
    return harness.summarize(values).median


# ---------------------------------------------------------------------------
# Single thread


def evaluate_rows(rows: list[cases.Row]) -> list[dict]:
    results = []
    for r in rows:
        floor_samples = harness.combined([(w, c.samples) for w, c in r.floor])
        ratio = harness.paired_ratio(r.ours.samples, floor_samples)
        target = r.target
        if target is not None and free_threaded():
            target = cases.FREE_THREADED_ROW_TARGETS.get(r.label, cases.FREE_THREADED_SINGLE_TARGET)
        entry = {
            "section": r.section,
            "operation": r.label,
            "stmt": r.ours.stmt,
            "ours_ns": median(r.ours.samples),
            "floor_ns": median(floor_samples),
            "ratio": ratio.as_dict(),
            "target": target,
            "pass": None if target is None else ratio.median <= target,
            "floor": r.floor_note or "floor via function object",
        }
        if r.builtin:
            builtin_samples = harness.combined([(w, c.samples) for w, c in r.builtin])
            entry["floor_builtin_ns"] = median(builtin_samples)
            entry["ratio_builtin"] = harness.paired_ratio(r.ours.samples, builtin_samples).as_dict()
        entry["alternatives"] = {
            c.impl.split(" ")[0]: {
                "stmt": c.stmt,
                "ns": median(c.samples),
                "vs_ours": harness.paired_ratio(c.samples, r.ours.samples).as_dict(),
            }
            for c in r.alternatives
        }
        entry["_summary"] = ratio
        evaluate_against_locked(r, entry)
        results.append(entry)
    return results


def evaluate_against_locked(r: cases.Row, entry: dict) -> None:
    """ours / the lock-guarded Python baseline of the row, where it has one."""
    locked = next((c for c in r.alternatives if c.impl.split(" ")[0] == "locked"), None)
    if locked is None:
        return
    ratio = harness.paired_ratio(r.ours.samples, locked.samples)
    entry["locked_ns"] = median(locked.samples)
    entry["ratio_locked"] = ratio.as_dict()
    entry["locked_target"] = r.locked_target
    entry["locked_pass"] = None if r.locked_target is None else ratio.median < r.locked_target
    entry["_locked_summary"] = ratio


def locked_cells(e: dict) -> list[str]:
    if "locked_ns" not in e:
        return ["", "", "", ""]
    return [fmt_ns(e["locked_ns"]), fmt_ratio(e["_locked_summary"]), target_cell(e["locked_target"], "<"),
            verdict(e["locked_pass"])]


def render_single(results: list[dict]) -> str:
    headers = ["operation", "ours ns", "floor ns", "ours/floor (IQR)", "target", "", "builtin ns", "ours/builtin",
               "locked ns", "ours/locked (IQR)", "target", ""]
    lines, out = [], []
    section = None
    for e in results:
        if e["section"] != section:
            section = e["section"]
            lines.append([f"[{section}]", "", "", "", "", "", "", "", "", "", "", ""])
        builtin = fmt_ns(e["floor_builtin_ns"]) if "floor_builtin_ns" in e else ""
        rb = f"{e['ratio_builtin']['median']:5.2f}" if "ratio_builtin" in e else ""
        lines.append(["  " + e["operation"], fmt_ns(e["ours_ns"]), fmt_ns(e["floor_ns"]), fmt_ratio(e["_summary"]),
                      target_cell(e["target"], "<="), verdict(e["pass"]), builtin, rb, *locked_cells(e)])
    out.append(table(headers, lines, "lrrrrlrrrrrl"))
    notes = [(e["operation"], e["floor"]) for e in results if e["floor"] != "floor via function object"]
    if notes:
        out.append("\nFloors of LockFreeStatistics: the floor's recorder doing one event in one release, or the "
                   "per-round sum of the floor's counter operations:")
        out.extend(f"  {op:34s} {note}" for op, note in notes)
    return "\n".join(out)


def render_alternatives(results: list[dict]) -> str:
    impls: list[str] = []
    for e in results:
        for impl in e["alternatives"]:
            if impl not in impls:
                impls.append(impl)
    headers = ["operation", "ours ns", *impls]
    lines = []
    for e in results:
        if not e["alternatives"]:
            continue
        cells = []
        for impl in impls:
            alt = e["alternatives"].get(impl)
            cells.append("" if alt is None else f"{alt['ns']:.1f} ({alt['vs_ours']['median']:.1f}x)")
        lines.append([f"{e['section']}.{e['operation']}", fmt_ns(e["ours_ns"]), *cells])
    return table(headers, lines, "lr" + "r" * len(impls))


# ---------------------------------------------------------------------------
# Threads


def thread_cpus(threads: int) -> list[int]:
    """The last `threads` of the cpus the benchmark may use (all when fewer)."""
    return ORIGINAL_AFFINITY[-min(threads, len(ORIGINAL_AFFINITY)):]


def run_thread_cases(tc: list[harness.ThreadCase], label: str, threads: int, settings, log) -> tuple[dict, dict]:
    """Measures one group of thread cases on the last `threads` cpus; returns
    the cases by implementation and the figures every thread table keeps."""
    cpus = thread_cpus(threads)
    log(f"  {label} x {threads} thread(s) on {len(cpus)} cpu(s)")
    harness.run_thread_group(tc, settings["thread_rounds"], settings["thread_trial_s"], settings["thread_bursts"],
                             cpus)
    return {c.impl: c for c in tc}, {
        "threads": threads,
        "cpus": cpus,
        "throughput_mops": {c.impl: median(c.samples) / 1e6 for c in tc},
        "per_round_mops": {c.impl: [v / 1e6 for v in c.samples] for c in tc},
        "exact": {c.impl: c.exact for c in tc},
        "mismatches": {c.impl: c.mismatches for c in tc if c.mismatches},
    }


def run_threads(corlune, floor, peers, settings, log) -> list[dict]:
    results = []
    for t in cases.THREAD_COUNTS:
        by, figures = run_thread_cases(cases.thread_cases(corlune, floor, peers, t), "increment()", t, settings, log)
        ratio = harness.paired_ratio(by["ours"].samples, by["floor"].samples)
        target = cases.THREAD_TARGET if t >= 2 else None
        results.append({
            **figures,
            "ratio": ratio.as_dict(),
            "ratio_builtin": harness.paired_ratio(by["ours"].samples, by["floor-builtin"].samples).as_dict(),
            "target": target,
            "pass": None if target is None else ratio.median >= target,
            "_summary": ratio,
        })
    return results


def sharded_results(threads: list[dict], single: list[dict]) -> dict:
    """One shared ShardedCounter against the other increment() cases of the
    same groups: paired ratios of throughput, and the targets of the build,
    which apply to the calls as o.increment() with the GIL and to the bound
    forms (cases.BOUND) without it. Both forms are reported."""
    if free_threaded():
        targets, target_form = cases.SHARDED_FREE_THREADED_TARGETS, cases.SHARDED_FREE_THREADED_FORM
    else:
        targets, target_form = cases.SHARDED_GIL_TARGETS, cases.SHARDED_GIL_FORM
    rows = []
    for e in threads:
        mops, rounds = e["throughput_mops"], e["per_round_mops"]
        for form in ("", cases.BOUND):
            sharded = cases.SHARDED + form
            if sharded not in mops:
                continue
            peers = [p + form for p in PEERS if p + form in mops]
            fastest = max(peers, key=lambda p: mops[p]) if peers else None
            refs = [fastest, cases.OURS_OWN + form, *(("ours", "locked") if not form else ())]
            vs = {ref: harness.paired_ratio(rounds[sharded], rounds[ref]).as_dict() for ref in refs if ref in rounds}
            wanted = {(fastest if ref == "peer" else ref + form): t
                      for ref, t in (targets.get(e["threads"], {}) if form == target_form else {}).items()}
            rows.append({
                "threads": e["threads"], "form": "bound per thread" if form else "o.increment()", "case": sharded,
                "sharded_mops": mops[sharded], "fastest_peer": fastest, "vs": vs, "targets": wanted,
                "pass": {ref: vs[ref]["median"] >= t for ref, t in wanted.items() if ref in vs},
            })
    out: dict = {"threads": rows}
    increment = next((e for e in single if e["section"] == "AtomicCounter" and e["operation"] == "increment()"), None)
    if increment and cases.SHARDED in increment["alternatives"]:
        alt = increment["alternatives"][cases.SHARDED]
        target = cases.SHARDED_SINGLE_TARGET if free_threaded() else None
        out["single"] = {"sharded_ns": alt["ns"], "ours_ns": increment["ours_ns"], "ratio": alt["vs_ours"],
                         "target": target, "pass": None if target is None else alt["vs_ours"]["median"] <= target}
    return out


def render_sharded(results: dict) -> str:
    headers = ["threads", "calls", "Mop/s", "fastest peer", "/ peer", "target", "", "/ own AtomicCounters", "target",
               "", "/ one AtomicCounter", "/ locked"]
    lines = []
    for e in results["threads"]:
        peer = e["fastest_peer"]
        own = next((r for r in e["vs"] if r.startswith(cases.OURS_OWN)), None)

        def cell(ref):
            r = e["vs"].get(ref)
            return "" if r is None else f"{r['median']:5.2f} ({r['q1']:4.2f}-{r['q3']:4.2f})"

        def check(ref):
            t = e["targets"].get(ref)
            return ("", "") if t is None else (f">={t:.2f}", verdict(e["pass"].get(ref)))

        lines.append([str(e["threads"]), e["form"], f"{e['sharded_mops']:.2f}", peer or "", cell(peer), *check(peer),
                      cell(own), *check(own), cell("ours"), cell("locked")])
    out = [table(headers, lines, "rlrlrrlrrlrr")]
    if "single" in results:
        s = results["single"]
        out.append(f"single thread: ShardedCounter.increment() {s['sharded_ns']:.1f} ns, AtomicCounter.increment() "
                   f"{s['ours_ns']:.1f} ns, ratio {s['ratio']['median']:.2f} "
                   f"({s['ratio']['q1']:.2f}-{s['ratio']['q3']:.2f})"
                   + ("" if s["target"] is None else f", target <={s['target']:.2f} {verdict(s['pass'])}"))
    return "\n".join(out)


def sharded_misses(results: dict) -> list[str]:
    misses = [f"ShardedCounter ({e['form']}) x {e['threads']} threads {e['vs'][ref]['median']:.2f} of {ref} "
              f"(target >= {t:.2f})"
              for e in results["threads"] for ref, t in e["targets"].items() if e["pass"].get(ref) is False]
    s = results.get("single")
    if s and s["pass"] is False:
        misses.append(f"ShardedCounter.increment() {s['ratio']['median']:.2f} of AtomicCounter.increment() "
                      f"(target <= {s['target']:.2f})")
    return misses


def render_threads(results: list[dict]) -> str:
    others = [i for i in (results[0]["throughput_mops"] if results else []) if i not in ("ours", "floor")]
    headers = ["threads", "cpus", "ours", "floor", "ours/floor (IQR)", "target", "", *others, "exact counts"]
    lines = []
    for e in results:
        mops = e["throughput_mops"]
        lines.append([str(e["threads"]), str(len(e["cpus"])), f"{mops['ours']:.2f}", f"{mops['floor']:.2f}",
                      fmt_ratio(e["_summary"]), target_cell(e["target"], ">="), verdict(e["pass"]),
                      *[f"{mops[i]:.2f}" for i in others], exact_counts(e)])
    return table(headers, lines, "rrrrrrl" + "r" * len(others) + "l")


# ---------------------------------------------------------------------------
# LockFreeStatistics recorders from several threads


def run_stats_threads(corlune, floor, settings, log) -> list[dict]:
    results = []
    for label in cases.STATS_THREAD_OPS:
        for t in cases.THREAD_COUNTS:
            by, figures = run_thread_cases(cases.stats_thread_cases(corlune, floor, label, t), label, t, settings, log)
            vs_floor = harness.paired_ratio(by["ours"].samples, by["floor"].samples)
            vs_locked = harness.paired_ratio(by["ours"].samples, by["locked"].samples)
            target = cases.STATS_THREAD_TARGETS.get(label) if t >= 2 else None
            results.append({
                "operation": label,
                **figures,
                "ratio_floor": vs_floor.as_dict(),
                "ratio_locked": vs_locked.as_dict(),
                "target": target,
                "pass": None if target is None else vs_locked.median >= target,
                "_summary": vs_locked,
                "_floor_summary": vs_floor,
            })
    return results


def render_stats_threads(results: list[dict]) -> str:
    headers = ["operation", "threads", "cpus", "ours", "floor", "locked", "ours/floor (IQR)", "ours/locked (IQR)",
               "target", "", "exact counts"]
    lines = []
    for e in results:
        mops = e["throughput_mops"]
        lines.append([e["operation"], str(e["threads"]), str(len(e["cpus"])), f"{mops['ours']:.3f}",
                      f"{mops['floor']:.3f}", f"{mops['locked']:.3f}", fmt_ratio(e["_floor_summary"]),
                      fmt_ratio(e["_summary"]), target_cell(e["target"], ">="), verdict(e["pass"]), exact_counts(e)])
    return table(headers, lines, "lrrrrrrrrll")


# ---------------------------------------------------------------------------
# Every type's operations on own objects and on one shared object


def gil_enabled() -> bool:
    return getattr(sys, "_is_gil_enabled", lambda: True)()


def free_threaded() -> bool:
    import sysconfig

    return bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def build_note() -> str:
    if not free_threaded():
        return ""
    return " (free-threaded build, GIL " + ("on" if gil_enabled() else "off") + ")"


def run_scaling(corlune, floor, peers, settings, log, only: re.Pattern | None = None) -> dict:
    """Own objects: each op's implementations beside the plain Python method,
    measured together at each thread count. Shared: one object for all the
    threads, the Lock-guarded equivalent beside ours."""
    own, shared = [], []
    for op in cases.scaling_ops(corlune, floor, peers):
        if only and not only.search(op.label):
            continue
        for t in cases.SCALING_THREAD_COUNTS:
            tc = [cases.python_method_case(t), *cases.scaling_cases(op, t, own=True)]
            _, figures = run_thread_cases(tc, f"{op.label} own", t, settings, log)
            own.append({"operation": op.label, **figures})
        for t in cases.SCALING_THREAD_COUNTS:
            by, figures = run_thread_cases(cases.scaling_cases(op, t, own=False), f"{op.label} shared", t,
                                           settings, log)
            reference = "locked" if "locked" in by else "python"
            ratio = harness.paired_ratio(by["ours"].samples, by[reference].samples)
            # The thread targets are the free-threaded build's: with the GIL
            # the tables are for comparison only.
            last = t == max(cases.SCALING_THREAD_COUNTS)
            target = cases.SCALING_SHARED_TARGETS.get(op.label) if last and free_threaded() else None
            shared.append({"operation": op.label, **figures, "reference": reference, "ratio": ratio.as_dict(),
                           "target": target, "pass": None if target is None else ratio.median >= target})
    return {"own": own, "shared": shared, "scaling": scaling_summary(own)}


def scaling_summary(own: list[dict]) -> list[dict]:
    """Per operation and implementation: throughput at the most threads over
    throughput at one, and that against the plain Python method's."""
    lo, hi = min(cases.SCALING_THREAD_COUNTS), max(cases.SCALING_THREAD_COUNTS)
    target = cases.SCALING_OWN_TARGET if free_threaded() else None
    out = []
    for label in dict.fromkeys(e["operation"] for e in own):
        at = {e["threads"]: e["throughput_mops"] for e in own if e["operation"] == label}
        if lo not in at or hi not in at:
            continue
        python = at[hi][cases.PYTHON_METHOD] / at[lo][cases.PYTHON_METHOD]
        scaling = {impl: at[hi][impl] / at[lo][impl] for impl in at[lo] if impl in at[hi]}
        ours = scaling["ours"] / python
        out.append({"operation": label, "from": lo, "to": hi, "scaling": scaling, "ours_vs_python": ours,
                    "target": target, "pass": None if target is None else ours >= target})
    return out


def render_scaling_own(results: dict) -> str:
    own = results["own"]
    impls = list(dict.fromkeys(i for e in own for i in e["throughput_mops"]))
    headers = ["operation", "threads", *impls, "exact counts"]
    lines = [[e["operation"], str(e["threads"]),
              *[f"{e['throughput_mops'][i]:.2f}" if i in e["throughput_mops"] else "" for i in impls],
              exact_counts(e)] for e in own]
    return table(headers, lines, "lr" + "r" * len(impls) + "l")


def render_scaling_summary(results: dict) -> str:
    summary = results["scaling"]
    impls = list(dict.fromkeys(i for e in summary for i in e["scaling"]))
    headers = ["operation", *impls, "ours / python method", "target", ""]
    lines = [[e["operation"], *[f"{e['scaling'][i]:.2f}x" if i in e["scaling"] else "" for i in impls],
              f"{e['ours_vs_python']:.2f}", target_cell(e["target"], ">="), verdict(e["pass"])] for e in summary]
    return table(headers, lines, "l" + "r" * len(impls) + "rrl")


def render_scaling_shared(results: dict) -> str:
    shared = results["shared"]
    impls = list(dict.fromkeys(i for e in shared for i in e["throughput_mops"]))
    headers = ["operation", "threads", *impls, "ours / reference (IQR)", "target", "", "exact counts"]
    lines = []
    for e in shared:
        r = e["ratio"]
        lines.append([e["operation"], str(e["threads"]),
                      *[f"{e['throughput_mops'][i]:.2f}" if i in e["throughput_mops"] else "" for i in impls],
                      f"{r['median']:.2f} vs {e['reference']} [{r['q1']:.2f}-{r['q3']:.2f}]",
                      target_cell(e["target"], ">="), verdict(e["pass"]), exact_counts(e)])
    return table(headers, lines, "lr" + "r" * len(impls) + "rrll")


# ---------------------------------------------------------------------------


ORIGINAL_AFFINITY = sorted(os.sched_getaffinity(0))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer, shorter rounds (under 20 s)")
    parser.add_argument("--json", metavar="FILE", help="also write all figures and samples as JSON")
    parser.add_argument("--only", metavar="REGEX", help="only the single-thread groups and the scaling operations whose name matches")
    parser.add_argument("--no-threads", action="store_true", help="skip the multi-thread figures")
    parser.add_argument("--scaling", action=argparse.BooleanOptionalAction, default=None,
                        help="every type's operations from 1, 2, 4 and 8 threads on own and on shared objects "
                             "(default: on when the GIL is disabled)")
    parser.add_argument("--no-native", action="store_true",
                        help="skip the native threads on counters of their own")
    parser.add_argument("--native-threads", type=int, default=native_threads.THREADS, metavar="N",
                        help=f"native threads of the many-thread rows (default {native_threads.THREADS}; "
                             "they go on the last N allowed cpus)")
    args = parser.parse_args()
    mode = "quick" if args.quick else "full"
    settings = SETTINGS[mode]
    started = time.perf_counter()

    def log(msg: str) -> None:
        print(f"[{time.perf_counter() - started:6.1f}s] {msg}", file=sys.stderr, flush=True)

    floor = build_floor.load()
    from brellum.memory import corlune

    peers, peer_versions, absent = load_peers()
    info = machine()
    pinned = ORIGINAL_AFFINITY[-1]
    os.sched_setaffinity(0, {pinned})
    log(f"corlune {corlune.__file__}")
    log(f"floor   {floor.__file__}")
    log(f"single-thread figures pinned to cpu {pinned}; {mode} settings {settings}")

    rows = cases.single_thread_rows(corlune, floor, peers)
    all_groups = cases.groups(rows)
    if args.only:
        pattern = re.compile(args.only)
        keep = {g for g in all_groups if pattern.search(g)}
        rows = [r for r in rows if r.ours.group in keep]
        all_groups = {g: cs for g, cs in all_groups.items() if g in keep}

    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for name, group_cases in all_groups.items():
            log(f"  {name}: {len(group_cases)} cases")
            harness.run_group(group_cases, settings["rounds"], settings["sample_ms"] * 1e6)
        single = evaluate_rows(rows)
        threads = [] if args.no_threads else run_threads(corlune, floor, peers, settings, log)
        sharded = sharded_results(threads, single)
        stats_threads = [] if args.no_threads else run_stats_threads(corlune, floor, settings, log)
        want_scaling = (not gil_enabled()) if args.scaling is None else args.scaling
        scaling = run_scaling(corlune, floor, peers, settings, log,
                                                  re.compile(args.only) if args.only else None) if want_scaling and not args.no_threads else None
        # --- native threads on counters of their own (bench/native_threads.py) ---
        native = None if args.no_native else native_threads.run(mode, thread_cpus(args.native_threads), log,
                                                                args.native_threads)
        # --- end native threads ---
    finally:
        if gc_was_enabled:
            gc.enable()
        os.sched_setaffinity(0, ORIGINAL_AFFINITY)
    elapsed = time.perf_counter() - started

    cores = info.get("cores_per_socket", "?")
    header = [
        f"brellum.memory.corlune benchmark ({mode}, {elapsed:.0f} s)",
        f"machine: {info['cpu_model']}; {info['logical_cpus']} logical cpus ({cores} cores per socket, "
        f"{info.get('sockets', '?')} socket(s), {info.get('threads_per_core', '?')} thread(s) per core"
        f"{', ' + info['hypervisor'] + ' guest' if 'hypervisor' in info else ''}); {len(ORIGINAL_AFFINITY)} allowed",
        f"python {info['python']}{build_note()}, kernel {info['kernel']}, floor built with {info['compiler']}",
        f"rounds {settings['rounds']} x ~{settings['sample_ms']:g} ms samples per case, implementations interleaved "
        f"round-robin; single-thread pinned to cpu {pinned}",
        "ratios: median of per-round paired ratios (interquartile range in brackets)",
        "peers: " + (", ".join(f"{k} {v}" for k, v in peer_versions.items()) or "none"),
    ]
    header.append("absent peers: " + ("; ".join(f"{k} ({v})" for k, v in absent.items()) or "none"))
    print("\n".join(header))
    print("\nSingle thread, ns per call (floor = same work behind a minimal function object; builtin = same work as a "
          "built-in method)")
    print(render_single(single))
    print("\nBaselines and peers, ns per call (in brackets: their time / ours, so >1 means ours is faster)")
    print(render_alternatives(single))
    if threads:
        print("\nincrement() from several threads on one object: aggregate Mop/s (threads pinned to the last `cpus` "
              "cpus); the final count is checked after every trial")
        print(render_threads(threads))
    if sharded["threads"] or "single" in sharded:
        print("\nShardedCounter (brellum.memory.counters): one shared counter's increment() from several threads, "
              "paired ratios of throughput to the cases above (fastest peer: its shared counter; ours-own: an "
              "AtomicCounter of each thread's own)")
        print(render_sharded(sharded))
    if stats_threads:
        print("\nLockFreeStatistics recorders from several threads on one object: aggregate Mop/s (floor: one event in "
              "one release; locked: bench/baselines.py LockedStatistics); the final count is checked after every "
              "trial")
        print(render_stats_threads(stats_threads))

    if scaling:
        print("\nEvery type's operations, each thread on objects of its own: aggregate Mop/s (python method: "
              "bench/baselines.py PlainValue.load(), the interpreter's own scaling; locked: the "
              "threading.Lock-guarded classes of bench/baselines.py)")
        print(render_scaling_own(scaling))
        print(f"\nScaling on own objects, throughput at {max(cases.SCALING_THREAD_COUNTS)} threads / at "
              f"{min(cases.SCALING_THREAD_COUNTS)}; ours against the plain Python method's scaling")
        print(render_scaling_summary(scaling))
        print("\nEvery type's operations, all threads on one shared object: aggregate Mop/s")
        print(render_scaling_shared(scaling))

    # --- native threads on counters of their own (bench/native_threads.py) ---
    if native:
        print(f"\nNative threads, each adding 1 to a counter (or word) of its own: {native['threads']} POSIX "
              f"threads pinned to cpus {native['cpus']} (1-thread rows: the first), mean ns per call over the "
              "threads")
        print(native_threads.render(native, table))
    # --- end native threads ---

    misses = [f"{e['section']}.{e['operation']} {e['_summary'].median:.2f} (target <= {e['target']:.2f})"
              for e in single if e["pass"] is False]
    misses += [f"increment() x {e['threads']} threads {e['_summary'].median:.2f} of the floor (target >= "
               f"{e['target']:.2f})" for e in threads if e["pass"] is False]
    misses += [f"{e['section']}.{e['operation']} {e['_locked_summary'].median:.2f} of LockedStatistics (target < "
               f"{e['locked_target']:.2f})" for e in single if e.get("locked_pass") is False]
    misses += [f"{e['operation']} x {e['threads']} threads {e['_summary'].median:.2f} of LockedStatistics (target >= "
               f"{e['target']:.2f})" for e in stats_threads if e["pass"] is False]
    if scaling:
        misses += [f"{e['operation']} on own objects scales {e['ours_vs_python']:.2f} of the Python method "
                   f"(target >= {e['target']:.2f})" for e in scaling["scaling"] if e["pass"] is False]
        misses += [f"{e['operation']} x {e['threads']} threads on one object {e['ratio']['median']:.2f} of "
                   f"{e['reference']} (target >= {e['target']:.2f})" for e in scaling["shared"] if e["pass"] is False]
    misses += sharded_misses(sharded)
    misses += native_threads.misses(native) if native else []  # native threads
    inexact = [f"{impl} x {e['threads']}" for e in threads for impl, ok in e["exact"].items() if not ok]
    inexact += [f"{impl} {e['operation']} x {e['threads']}" for e in stats_threads
                for impl, ok in e["exact"].items() if not ok]
    if scaling:
        inexact += [f"{impl} {e['operation']} x {e['threads']}{' own' if part == 'own' else ''}"
                    for part in ("own", "shared") for e in scaling[part] for impl, ok in e["exact"].items() if not ok]
    print(f"\nTargets missed: {len(misses)}")
    for m in misses:
        print(f"  {m}")
    if inexact:
        print("Inexact final counts: " + ", ".join(inexact))

    if args.json:
        for e in single + threads + stats_threads:
            for key in ("_summary", "_locked_summary", "_floor_summary"):
                e.pop(key, None)
        raw = {g: {c.impl: c.samples for c in cs} for g, cs in all_groups.items()}
        doc = {
            "mode": mode,
            "settings": settings,
            "elapsed_s": elapsed,
            "machine": info,
            "pinned_cpu": pinned,
            "peers": peer_versions,
            "absent_peers": absent,
            "single_thread": single,
            "threads": threads,
            "sharded": sharded,
            "stats_threads": stats_threads,
            "free_threaded": free_threaded(),
            "gil_enabled": gil_enabled(),
            "scaling": scaling,
            "native_threads": native,
            "misses": misses,
            "samples_ns_per_op": raw,
        }
        Path(args.json).write_text(json.dumps(doc, indent=1))
        log(f"wrote {args.json}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
