#!/usr/bin/env python3
"""Draws the loads of bench/run's table as an SVG: for each load, config-server's and the
peers' throughput in one panel and their p99 latency in the other.

    bench/tools/plot_table.py [--title TEXT] <table.md >plot.svg

The input is the Markdown table bench/run prints (other lines are skipped, so a whole
run's output or bench/RESULTS.md's section will do). A row is drawn when its measure is a
rate (req/s or MiB/s) and it has a p99. Units differ from one load to the next, so each
load's bars are scaled to the largest of them; the numbers are written beside them. A
table with h2o columns (after the peer's) gets a third bar per load.
Only the standard library is used.
"""

import argparse
import sys
import textwrap
from xml.sax.saxutils import escape

OURS = "#2f6db5"
PEER = "#e08a1e"
H2O = "#4a9a5b"
RATES = {"req/s", "MiB/s"}


def number(text):
    try:
        return float(text.replace(",", ""))
    except ValueError:
        return None


def loads(lines):
    """The rows of the first table that are loads, as dicts."""
    rows = []
    with_h2o = False
    for line in lines:
        line = line.strip()
        if not line.startswith("|"):
            if rows:
                break  # the first table only
            continue
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        if cells and cells[0] == "Scenario":
            with_h2o = len(cells) > 8 and cells[8] == "h2o"
            continue
        if len(cells) < 10 or set(cells[0]) <= set("-: "):
            continue
        scenario, measure, ours, _, ours_p99, peer, _, peer_p99 = cells[:8]
        h2o = h2o_p99 = "-"
        if with_h2o:
            if len(cells) < 13:
                continue
            h2o, _, h2o_p99 = cells[8:11]
            cells = cells[:8] + cells[11:]
        ratio, p99_ratio = cells[8:10]
        if measure not in RATES:
            continue
        row = {
            "scenario": scenario,
            "measure": measure,
            "ours": number(ours),
            "peer": number(peer),
            "h2o": number(h2o),
            "ours_p99": number(ours_p99),
            "peer_p99": number(peer_p99),
            "h2o_p99": number(h2o_p99),
            "ratio": ratio,
            "p99_ratio": p99_ratio,
        }
        if row["ours_p99"] is None and row["peer_p99"] is None:
            continue
        rows.append(row)
    return rows


def shown(value, unit=""):
    if value is None:
        return "n/a"
    if value >= 1000:
        text = f"{value:,.0f}"
    elif value >= 100:
        text = f"{value:.0f}"
    elif value >= 10:
        text = f"{value:.1f}"
    else:
        text = f"{value:.2f}"
    return text + (" " + unit if unit else "")


def text(x, y, body, size=12, anchor="start", weight="normal", fill="#222"):
    return (f'<text x="{x:.1f}" y="{y:.1f}" font-size="{size}" text-anchor="{anchor}" '
            f'font-weight="{weight}" fill="{fill}">{escape(body)}</text>')


def draw(rows, title):
    label_width = 330
    panel_width = 330
    gap = 40
    bar_height = 13
    bars = 3 if any(row["h2o"] is not None for row in rows) else 2
    row_height = bars * bar_height + 22
    top = 96
    width = label_width + 2 * panel_width + 2 * gap + 20
    height = top + row_height * max(len(rows), 1) + 40
    panels = [
        (label_width + 10, "throughput (req/s or MiB/s, longer is better)", "ours", "peer",
         "h2o", "ratio"),
        (label_width + 10 + panel_width + gap, "p99 latency in ms (shorter is better)",
         "ours_p99", "peer_p99", "h2o_p99", "p99_ratio"),
    ]
    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
        f'viewBox="0 0 {width} {height}" font-family="DejaVu Sans, Verdana, sans-serif">',
        f'<rect width="{width}" height="{height}" fill="#fff"/>',
        text(10, 22, title or "bench/run", 15, weight="bold"),
        f'<rect x="10" y="36" width="12" height="12" fill="{OURS}"/>',
        text(28, 46, "config-server"),
        f'<rect x="130" y="36" width="12" height="12" fill="{PEER}"/>',
        text(148, 46, "peer (nginx unless the load names another)"),
        text(10, 64, "Each load's bars are scaled to the largest of them; the ratio "
             "(config-server / the better peer, median of the rounds) is at the right.", 11,
             fill="#555"),
    ]
    if bars == 3:
        out[5:5] = [f'<rect x="430" y="36" width="12" height="12" fill="{H2O}"/>',
                    text(448, 46, "h2o")]
    for x, heading, *_ in panels:
        out.append(text(x, top - 14, heading, 12, weight="bold"))
    scale_width = panel_width - 140  # room for the value and the ratio
    for index, row in enumerate(rows):
        y = top + index * row_height
        if index % 2 == 0:
            out.append(f'<rect x="4" y="{y - 4}" width="{width - 8}" height="{row_height}" '
                       'fill="#f3f5f8"/>')
        lines = textwrap.wrap(row["scenario"], 52)[:3]
        for i, line in enumerate(lines):
            out.append(text(10, y + 12 + i * 14, line, 11))
        for x, _, ours_key, peer_key, h2o_key, ratio_key in panels:
            values = [row[ours_key], row[peer_key]]
            if bars == 3:
                values.append(row[h2o_key])
            largest = max([v for v in values if v is not None] or [0]) or 1
            unit = row["measure"] if ours_key == "ours" else "ms"
            for i, (value, colour) in enumerate(zip(values, (OURS, PEER, H2O))):
                bar_y = y + i * (bar_height + 3)
                if value is None:
                    out.append(text(x, bar_y + bar_height - 2, "no peer" if i else "n/a", 10,
                                    fill="#888"))
                    continue
                length = max(1.0, scale_width * value / largest)
                out.append(f'<rect x="{x}" y="{bar_y}" width="{length:.1f}" '
                           f'height="{bar_height}" fill="{colour}"/>')
                out.append(text(x + length + 4, bar_y + bar_height - 2, shown(value, unit), 10))
            ratio = row[ratio_key]
            if ratio not in ("", "-", "n/a"):
                out.append(text(x + panel_width - 4, y + bar_height + 6, "\u00d7" + ratio, 12,
                                anchor="end", weight="bold", fill="#333"))
    if not rows:
        out.append(text(10, top + 14, "no load with a p99 in the table", 12))
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--title", default="")
    args = parser.parse_args()
    sys.stdout.write(draw(loads(sys.stdin), args.title))


if __name__ == "__main__":
    main()
