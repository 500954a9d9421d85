"""What the benchmark scripts share in their reports: the load average and
the cells and Markdown tables of the results."""

import math
import os
import platform


def loadavg():
    try:
        return [round(v, 2) for v in os.getloadavg()]
    except OSError:
        return None


def machine():
    """The processor and how many this system has, for a record of results
    (no host name or path)."""
    name = platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            name = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return f"{name}, {os.cpu_count()} logical processors"


def fmt(v, code=".3g", missing=""):
    if v is None:
        return missing
    if isinstance(v, bool):
        return "yes" if v else "no"
    if isinstance(v, float):
        return "nan" if math.isnan(v) else format(v, code)
    return str(v)


def md_table(rows, cols):
    """rows are dicts; cols are (key, header[, format]) and a column no row
    has is left out."""
    if not rows:
        return "(no rows)"
    cols = [c for c in cols if any(c[0] in r for r in rows)]
    head = "| " + " | ".join(c[1] for c in cols) + " |"
    sep = "|" + "|".join("---" for _ in cols) + "|"
    body = ["| " + " | ".join(fmt(r.get(c[0]), c[2] if len(c) > 2 else ".3g") for c in cols) + " |"
            for r in rows]
    return "\n".join([head, sep] + body)


def save_figure(fig, path, dpi=110):
    """Lays out, writes and closes fig; returns path."""
    import matplotlib.pyplot as plt

    fig.tight_layout()
    fig.savefig(path, dpi=dpi)
    plt.close(fig)
    return path
