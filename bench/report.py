#!/usr/bin/env python3
"""Tables and charts from the figures bench/compare.sh collected.

Usage: bench/report.py DIR. Reads DIR/raw.tsv (tag, run, metric, peer, value), meta.tsv,
pinning.tsv and peers.tsv; writes DIR/compare.md and DIR/*.png (gnuplot, when installed).
Every figure is the median over runs; a ratio is kavrik / the best peer of the same run, and
its median over runs. "direct" (no relay) is shown for reference and is never the best peer;
nor is "terminator" (bench/terminator.cpp), against which kavrik / terminator is given beside."""
import collections
import os
import shutil
import statistics
import subprocess
import sys

PEER_ORDER = ["kavrik", "terminator", "stunnel", "haproxy", "hitch", "nginx", "socat", "direct"]
NOT_PEERS = ("kavrik", "direct", "terminator")
KINDS = {"pp": "plain→plain", "tp": "TLS→plain", "pt": "plain→TLS", "tr": "TLS→plain"}

# metric: (label, unit, higher is better, goal for kavrik / best peer)
METRICS = {}
for kind, goal1, goal8 in (("pp", "≥ 1.2", "≥ 1.2"), ("tp", "≥ 1.5", "≥ 1.5"), ("pt", "≥ 1.5", "")):
    for streams in (1, 8):
        for way in ("up", "down"):
            METRICS[f"bulk-{kind}-{streams}-{way}"] = (
                f"{KINDS[kind]}, {streams} stream{'s' if streams > 1 else ''}, {way}", "MiB/s",
                True, goal1 if streams == 1 else goal8)
for kind in ("pp", "tp", "pt"):
    for streams in (1, 8):
        for way in ("up", "down"):
            METRICS[f"bcpu-{kind}-{streams}-{way}"] = (
                f"relay CPU per MiB, {KINDS[kind]}, {streams} stream{'s' if streams > 1 else ''}, "
                f"{way}", "µs", False, "")
for kind in ("pp", "tp", "pt"):
    for way in ("up", "down"):
        METRICS[f"fair-{kind}-{way}"] = (f"fairness, {KINDS[kind]}, 8 streams, {way}",
                                         "slowest / fastest", True, "")
METRICS["hs-tp"] = ("full handshakes/s, ECDSA P-256", "1/s", True, "≥ 1.05")
# kavrik alone, with session tickets disabled on its listener: what the tickets cost.
METRICS["hs-tn"] = ("full handshakes/s, ECDSA P-256, no session tickets (kavrik only)", "1/s", True,
                    "")
METRICS["hs-tr"] = ("full handshakes/s, RSA-2048", "1/s", True, "≥ 1.05")
for kind, name in (("tp", "ECDSA P-256"), ("tn", "ECDSA P-256, no session tickets"),
                   ("tr", "RSA-2048")):
    METRICS[f"hscpu-{kind}"] = (f"relay CPU per full handshake, {name}", "µs", False,
                                "≤ 300 µs" if kind == "tp" else "")
# Not a contest: how busy the load's CPUs were while it measured a relay's handshakes.
LOAD_METRICS = {f"hsload-{k}": (f"load's CPUs busy during the handshakes, {n}", "of 1", False, "")
                for k, n in (("tp", "ECDSA P-256"), ("tn", "ECDSA P-256, no tickets"),
                             ("tr", "RSA-2048"))}
for kind, name in (("pp", "plain"), ("tp", "TLS")):
    METRICS[f"p50-{kind}"] = (f"64-byte ping-pong p50, {name}", "µs", False,
                              "overhead over direct ≤ ½ the best peer's")
    METRICS[f"p99-{kind}"] = (f"64-byte ping-pong p99, {name}", "µs", False, "")
METRICS["mem-pp"] = ("memory per idle connection, plain", "bytes", False, "≤ 1")
METRICS["mem-tp"] = ("memory per idle connection, TLS", "bytes", False, "≤ 0.5")


def load(path):
    rows = []
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                parts = line.rstrip("\n").split("\t")
                if len(parts) == 5:
                    tag, run, metric, peer, value = parts
                    try:
                        rows.append((tag, run, metric, peer, float(value)))
                    except ValueError:
                        pass
    return rows


def table(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line.rstrip("\n").split("\t") for line in f if line.strip()]


def fmt(v, unit=""):
    if v is None:
        return "—"
    if unit == "slowest / fastest" or abs(v) < 10:
        return f"{v:.2f}"
    return f"{v:.0f}"


class Figures:
    def __init__(self, rows, tag):
        self.by = collections.defaultdict(lambda: collections.defaultdict(dict))
        for t, run, metric, peer, value in rows:
            if t == tag:
                self.by[metric][run][peer] = value

    def median(self, metric, peer):
        vals = [r[peer] for r in self.by[metric].values() if peer in r]
        return statistics.median(vals) if vals else None

    def peers(self, metric):
        return [p for p in PEER_ORDER if self.median(metric, p) is not None]

    def ratio(self, metric, higher):
        """Median and range over runs of kavrik / best peer, and the best peer of most runs."""
        ratios, bests = [], collections.Counter()
        for run in self.by[metric].values():
            others = {p: v for p, v in run.items() if p not in NOT_PEERS}
            if "kavrik" not in run or not others:
                continue
            best = (max if higher else min)(others, key=others.get)
            if others[best] > 0:
                ratios.append(run["kavrik"] / others[best])
                bests[best] += 1
        if not ratios:
            return None
        return statistics.median(ratios), min(ratios), max(ratios), bests.most_common(1)[0][0]

    def against(self, metric, other):
        """Median and range over runs of kavrik / OTHER in the same run."""
        vals = [r["kavrik"] / r[other] for r in self.by[metric].values()
                if "kavrik" in r and r.get(other, 0) > 0]
        return (statistics.median(vals), min(vals), max(vals)) if vals else None

    def own_ratio(self, metric, base):
        """Median and range over runs of kavrik's METRIC / its BASE in the same run."""
        vals = [r[metric]["kavrik"] / r[base]["kavrik"] for r in
                ({m: self.by[m].get(run, {}) for m in (metric, base)} for run in self.by[metric])
                if "kavrik" in r[metric] and r[base].get("kavrik", 0) > 0]
        return (statistics.median(vals), min(vals), max(vals)) if vals else None

    def overhead(self, metric):
        """Median over runs of (kavrik - direct) / (best peer - direct)."""
        vals = []
        for run in self.by[metric].values():
            others = {p: v for p, v in run.items() if p not in NOT_PEERS}
            if "kavrik" in run and "direct" in run and others:
                best = min(others.values())
                if best > run["direct"]:
                    vals.append((run["kavrik"] - run["direct"]) / (best - run["direct"]))
        return statistics.median(vals) if vals else None


def ratio_table(fig, labels, loads):
    out = ["| Scenario | kavrik | Best peer | kavrik / best peer (median, range) | Goal | "
           "kavrik / terminator (median, range) | load average |",
           "|---|---:|---|---|---|---|---|"]
    for metric, (label, unit, higher, goal) in METRICS.items():
        r = fig.ratio(metric, higher)
        if r is None:
            continue
        med, lo, hi, best = r
        note = ""
        if metric.startswith("p50-"):
            o = fig.overhead(metric)
            if o is not None:
                note = f"; overhead over direct {o:.2f} of the best peer's"
        if metric.startswith(("p50", "p99", "mem", "hscpu", "bcpu")):
            note += " (lower is better)"
        t = fig.against(metric, "terminator")
        term = f"**{t[0]:.2f}** ({t[1]:.2f}–{t[2]:.2f})" if t else "—"
        out.append(f"| {label} | {fmt(fig.median(metric, 'kavrik'), unit)} {unit} | "
                   f"{labels.get(best, best)}: {fmt(fig.median(metric, best), unit)} | "
                   f"**{med:.2f}** ({lo:.2f}–{hi:.2f}){note} | {goal or '—'} | {term} | "
                   f"{loads.span(metric)} |")
    return out


class LoadAverages:
    """The 1-minute load average kept with every figure: its range per tag and metric."""

    def __init__(self, path, tag):
        self.by = collections.defaultdict(list)
        for row in table(path):
            if len(row) == 5 and row[0] == tag:
                try:
                    self.by[row[2]].append(float(row[4]))
                except ValueError:
                    pass

    def span(self, metric):
        vals = self.by.get(metric)
        return f"{min(vals):.1f}–{max(vals):.1f}" if vals else "—"

    def overall(self):
        vals = [v for vs in self.by.values() for v in vs]
        return (min(vals), max(vals)) if vals else None


def value_table(fig, metrics, labels, title_unit=None):
    peers = [p for p in PEER_ORDER if any(fig.median(m, p) is not None for m in metrics)]
    head = "| Scenario | " + " | ".join(labels.get(p, p) for p in peers) + " |"
    out = [head, "|---|" + "---:|" * len(peers)]
    for m in metrics:
        if not any(fig.median(m, p) is not None for p in peers):
            continue
        label, unit = (METRICS.get(m) or LOAD_METRICS[m])[0], (METRICS.get(m) or LOAD_METRICS[m])[1]
        out.append(f"| {label} ({title_unit or unit}) | " +
                   " | ".join(fmt(fig.median(m, p), unit) for p in peers) + " |")
    return out


NAMES = {"kavrik": "kavrik", "terminator": "terminator", "stunnel": "stunnel", "haproxy": "HAProxy", "hitch": "hitch",
         "nginx": "nginx", "socat": "socat", "direct": "direct"}


class Charts:
    def __init__(self, out):
        self.out = out
        self.ok = shutil.which("gnuplot") is not None
        self.made = []

    def histogram(self, name, title, ylabel, fig, metrics, xlabels, peers=None, logscale=False,
                  hline=None):
        if not self.ok:
            return
        peers = peers or [p for p in PEER_ORDER
                          if any(fig.median(m, p) is not None for m in metrics)]
        if not peers:
            return
        data = os.path.join(self.out, f"{name}.dat")
        with open(data, "w") as f:
            f.write("scenario " + " ".join(peers) + "\n")
            for m, x in zip(metrics, xlabels):
                vals = [fig.median(m, p) for p in peers]
                f.write(f"\"{x}\" " + " ".join("-" if v is None else f"{v:g}" for v in vals) + "\n")
        cols = " , ".join(f"'{data}' using {i + 2}:xtic(1) title '{p}'" for i, p in enumerate(peers))
        extra = f"set arrow from graph 0, first {hline} to graph 1, first {hline} nohead dt 2\n" \
            if hline else ""
        self.plot(name, title, ylabel, extra + ("set logscale y\n" if logscale else "") +
                  "set style data histograms\nset style histogram clustered gap 1\n"
                  "set style fill solid 0.8 border -1\nset boxwidth 0.9\n"
                  "set xtics rotate by -30 scale 0\n", "plot " + cols)

    def lines(self, name, title, xlabel, ylabel, series, logx=False):
        """series: {title: [(x, y), ...]}"""
        if not self.ok or not series:
            return
        data = os.path.join(self.out, f"{name}.dat")
        with open(data, "w") as f:
            for t, pts in series.items():
                f.write(f"# {t}\n")
                for x, y in pts:
                    f.write(f"{x:g} {y:g}\n")
                f.write("\n\n")
        plots = " , ".join(f"'{data}' index {i} using 1:2 with linespoints title '{t}'"
                           for i, t in enumerate(series))
        self.plot(name, title, ylabel, f"set xlabel '{xlabel}'\n" +
                  ("set logscale x\n" if logx else ""), "plot " + plots)

    def plot(self, name, title, ylabel, setup, plot):
        png = os.path.join(self.out, f"{name}.png")
        script = (f"set terminal pngcairo size 1100,520 font 'Sans,10'\nset output '{png}'\n"
                  f"set title '{title}'\nset ylabel '{ylabel}'\nset datafile missing '-'\n"
                  "set key outside right top\nset grid ytics\nset yrange [0:*]\n"
                  f"{setup}{plot}\n")
        if "logscale y" in setup:
            script = script.replace("set yrange [0:*]", "set yrange [*:*]")
        r = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
        if r.returncode == 0:
            self.made.append(name)
        else:
            sys.stderr.write(f"gnuplot {name}: {r.stderr}\n")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "bench/results"
    rows = load(os.path.join(out, "raw.tsv"))
    meta = dict((r[0], r[1]) for r in table(os.path.join(out, "meta.tsv")) if len(r) >= 2)
    pinning = table(os.path.join(out, "pinning.tsv"))
    peers_tsv = table(os.path.join(out, "peers.tsv"))
    labels = NAMES
    full = {r[0]: r[1] for r in peers_tsv if len(r) >= 2}
    negotiated = {r[0]: r[2] for r in peers_tsv if len(r) >= 3}
    fig = Figures(rows, "main")
    loads = LoadAverages(os.path.join(out, "loadavg.tsv"), "main")
    charts = Charts(out)
    md = ["# kavrik beside its peers", ""]
    md.append(f"{meta.get('date', '')}, {meta.get('system', '')}; {meta.get('mode', '')} form: "
              f"{meta.get('params', '')}.")
    for tag, relay, threads, load_cpus in (p for p in pinning if len(p) == 4):
        md.append(f"- `{tag}`: relays pinned to CPU(s) {relay} ({threads} threads or workers "
                  f"each), load generator and backends to CPU(s) {load_cpus}.")
    md.append("")
    md.append("Peers: " + "; ".join(f"{v}" for v in full.values()) +
              ". direct: the load talking to the backend itself, plain or TLS, for reference.")
    md.append("")
    md.append("Negotiated with each TLS listener: " + "; ".join(
        f"{labels.get(p, p)}: {n}" for p, n in negotiated.items() if n != "(plain only)") + ".")
    span = loads.overall()
    if span:
        md += ["", f"Load average (1 minute) while the main table's figures were taken: "
               f"{span[0]:.1f}–{span[1]:.1f}; a row whose range reaches far above the relays' and "
               "the load's CPUs was measured on a busy machine and is noisy."]
    md += ["", "## kavrik / best peer", ""]
    md += ratio_table(fig, labels, loads)

    bulk = [m for m in METRICS if m.startswith("bulk-")]
    fair = [m for m in METRICS if m.startswith("fair-")]
    if any(fig.peers(m) for m in bulk):
        md += ["", "## Bulk throughput (MiB/s)", ""] + value_table(fig, bulk, labels)
        md += ["", "## Fairness of 8 streams (slowest stream's bytes / fastest's)", ""]
        md += value_table(fig, fair, labels)
        md += ["", "## Relay CPU per MiB moved (µs)", ""]
        md += value_table(fig, [m for m in METRICS if m.startswith("bcpu-")], labels)
    md += ["", "## Handshakes, latency, memory", ""]
    md += value_table(fig, ["hs-tp", "hs-tn", "hs-tr", "hscpu-tp", "hscpu-tn", "hscpu-tr",
                            "hsload-tp", "hsload-tn", "hsload-tr", "p50-pp", "p99-pp", "p50-tp", "p99-tp", "mem-pp",
                            "mem-tp"], labels)
    tickets = fig.own_ratio("hs-tn", "hs-tp")
    if tickets:
        md += ["", f"kavrik's full handshakes/s without session tickets / with the library's default "
               f"(2 per handshake), ECDSA: **{tickets[0]:.2f}** ({tickets[1]:.2f}–{tickets[2]:.2f})."]

    short = {m: METRICS[m][0].replace("stream", "st").replace(", ", " ") for m in METRICS}
    charts.histogram("bulk", "Bulk throughput", "MiB/s", fig, bulk, [short[m] for m in bulk])
    charts.histogram("fairness", "Fairness of 8 streams", "slowest / fastest", fig, fair,
                     [short[m].replace("fairness ", "") for m in fair])
    charts.histogram("handshakes", "Full handshakes per second", "handshakes/s", fig,
                     ["hs-tp", "hs-tn", "hs-tr"],
                     ["ECDSA P-256", "ECDSA P-256, no tickets", "RSA-2048"])
    if charts.ok:
        term = [m for m in METRICS if fig.against(m, "terminator")]
        vs = Figures([("r", "1", m, p, v) for m in term for p, v in (
            ("best peer", fig.ratio(m, METRICS[m][2])[0] if fig.ratio(m, METRICS[m][2]) else None),
            ("terminator", fig.against(m, "terminator")[0])) if v is not None], "r")
        charts.histogram("terminator", "kavrik / best peer and kavrik / terminator (dashed: 1)",
                         "ratio", vs, term, [short[m] for m in term],
                         peers=["best peer", "terminator"], hline=1)
    charts.histogram("latency", "64-byte ping-pong round trip", "µs", fig,
                     ["p50-pp", "p99-pp", "p50-tp", "p99-tp"],
                     ["plain p50", "plain p99", "TLS p50", "TLS p99"])
    charts.histogram("memory", "Memory per idle connection", "bytes (log scale)", fig,
                     ["mem-pp", "mem-tp"], ["plain", "TLS"], logscale=True)
    if charts.ok:
        ratio_metrics = [m for m in METRICS if fig.ratio(m, METRICS[m][2])]
        flat = Figures([("r", "1", m, "kavrik", fig.ratio(m, METRICS[m][2])[0])
                        for m in ratio_metrics], "r")
        charts.histogram("ratios", "kavrik / best peer (dashed: 1)", "ratio", flat, ratio_metrics,
                         [short[m] for m in ratio_metrics], peers=["kavrik"], hline=1)

    scaling_tags = sorted({t for t, *_ in rows if t.startswith("cpus-")} | {"main"},
                          key=lambda t: int(t.split("-")[1]) if t != "main" else 0)
    if len(scaling_tags) > 1:
        main_cpus = next((int(p[2]) for p in pinning if p[0] == "main"), 0)
        cpus = {t: (main_cpus if t == "main" else int(t.split("-")[1])) for t in scaling_tags}
        order = sorted(scaling_tags, key=lambda t: cpus[t])
        figs = {t: Figures(rows, t) for t in order}
        md += ["", "## Scaling with the relays' CPUs: kavrik / best peer", ""]
        md.append("| Scenario | " + " | ".join(f"{cpus[t]} CPU{'s' if cpus[t] > 1 else ''}"
                                               for t in order) + " |")
        md.append("|---|" + "---:|" * len(order))
        for m, (label, unit, higher, _) in METRICS.items():
            cells = []
            for t in order:
                r = figs[t].ratio(m, higher)
                cells.append(f"{r[0]:.2f}" if r else "—")
            if any(c != "—" for c in cells):
                md.append(f"| {label} | " + " | ".join(cells) + " |")
        md += ["", "kavrik / terminator:", ""]
        md.append("| Scenario | " + " | ".join(str(cpus[t]) for t in order) + " |")
        md.append("|---|" + "---:|" * len(order))
        for m, (label, unit, _, _) in METRICS.items():
            cells = [figs[t].against(m, "terminator") for t in order]
            if any(cells):
                md.append(f"| {label} | " + " | ".join(f"{c[0]:.2f}" if c else "—" for c in cells)
                          + " |")
        md += ["", "Load average (1 minute) during each: " + "; ".join(
            f"{cpus[t]} CPU{'s' if cpus[t] > 1 else ''}: {lo:.1f}–{hi:.1f}" for t in order
            for lo, hi in [LoadAverages(os.path.join(out, "loadavg.tsv"), t).overall() or (0, 0)])
            + "."]
        md += ["", "kavrik's own figures:", ""]
        md.append("| Scenario | " + " | ".join(str(cpus[t]) for t in order) + " |")
        md.append("|---|" + "---:|" * len(order))
        for m, (label, unit, _, _) in METRICS.items():
            cells = [fmt(figs[t].median(m, "kavrik"), unit) for t in order]
            if any(c != "—" for c in cells):
                md.append(f"| {label} ({unit}) | " + " | ".join(cells) + " |")
        for m, name in (("bulk-tp-8-up", "scaling-bulk"), ("hs-tp", "scaling-handshakes")):
            series = {}
            for p in PEER_ORDER[:-1]:
                pts = [(cpus[t], figs[t].median(m, p)) for t in order
                       if figs[t].median(m, p) is not None]
                if pts:
                    series[p] = pts
            charts.lines(name, f"{METRICS[m][0]} by relay CPUs", "relay CPUs", METRICS[m][1],
                         series)

    held = Figures(rows, "held")
    sizes = sorted({int(m.split("-")[2]) for m in held.by if m.startswith("mem-tp-")})
    if sizes:
        md += ["", "## Held TLS connections", ""]
        peers = [p for p in PEER_ORDER if any(held.median(f"mem-tp-{n}", p) for n in sizes)]
        md.append("| Held connections | " + " | ".join(
            f"{labels.get(p, p)} bytes/conn | p99 µs" for p in peers) + " |")
        md.append("|---:|" + "---:|---:|" * len(peers))
        for n in sizes:
            md.append(f"| {n} | " + " | ".join(
                f"{fmt(held.median(f'mem-tp-{n}', p))} | {fmt(held.median(f'p99-tp-{n}', p))}"
                for p in peers) + " |")
        for what, name, unit in (("mem", "held-memory", "bytes per connection"),
                                 ("p99", "held-latency", "p99 µs")):
            series = {p: [(n, held.median(f"{what}-tp-{n}", p)) for n in sizes
                          if held.median(f"{what}-tp-{n}", p) is not None] for p in peers}
            charts.lines(name, f"TLS, {unit} with held connections", "held connections", unit,
                         {p: s for p, s in series.items() if s}, logx=True)

    if charts.made:
        md += ["", "Charts: " + ", ".join(f"`{c}.png`" for c in charts.made) + "."]
    with open(os.path.join(out, "compare.md"), "w") as f:
        f.write("\n".join(md) + "\n")
    print("\n".join(md))


main()
