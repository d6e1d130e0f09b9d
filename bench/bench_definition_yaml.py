"""Benchmark: time per MB of loading agent definition files built from one YAML
construct each, against a plain file of the same size.

Run against a built stage, for example:

    PYTHONPATH=build/dev/stage .venv/bin/python bench/bench_definition_yaml.py [--sizes 0.25,0.5,1] [CONSTRUCT ...]

Every file is a `.yaml` definition (`name` first) whose bulk is one construct,
repeated or stretched to the size asked for; `plain` is lines of `key: a few
words`. Each row gives seconds per MB at each size (the best of --repeat runs),
its ratio to the plain file's at the same size, timed in turn with it, and the
growth of that ratio from the smallest size to the largest: a construct whose
cost grows like the plain file's stays near 1.0. Loading goes through `load_agent_definition`, so the
module's checks before construction are in the figures; the refusals below
the limits never occur here.
"""

from __future__ import annotations

import argparse
import base64
import sys
import tempfile
import time
from pathlib import Path

from quorle.review import crewmint

M = 2**61 - 1


def _lines(size: int, line) -> str:
    out, total, i = ["name: bench\n"], 12, 0
    while total < size:
        text = line(i)
        out.append(text)
        total += len(text)
        i += 1
    return "".join(out)


def _one(size: int, head: str, unit: str, tail: str = "\n") -> str:
    return "name: bench\n" + head + unit * max(1, (size - 12 - len(head)) // len(unit)) + tail


# Each builds a definition of about `size` bytes.
CONSTRUCTS = {
    "plain": lambda s: _lines(s, lambda i: f"k{i:07d}: review the change for errors\n"),
    "small-keys": lambda s: _lines(s, lambda i: f"k{i}: {i}\n"),
    "long-plain-scalar": lambda s: _one(s, "system_prompt: ", "review the change "),
    "long-word": lambda s: _one(s, "system_prompt: ", "x"),
    "long-double-quoted-word": lambda s: _one(s, 'system_prompt: "', "x", '"\n'),
    "quoted-escapes": lambda s: _one(s, 'system_prompt: "', "a\\tb\\u00e9\\x41 \\\" c\\\\ ", '"\n'),
    "single-quoted": lambda s: _one(s, "system_prompt: '", "it''s a test ", "'\n"),
    "block-literal": lambda s: _one(s, "system_prompt: |\n", "  review the change for errors\n", ""),
    "block-folded": lambda s: _one(s, "system_prompt: >\n", "  review the change for errors\n", ""),
    "long-sequence": lambda s: _one(s, "focus_areas:\n", "  - security\n", ""),
    "nested-sequences": lambda s: _lines(s, lambda i: f"k{i}: " + "[" * 20 + "x" + "]" * 20 + "\n"),
    "deep-blocks": lambda s: _lines(s, lambda i: f"k{i}:\n" + "".join("  " * d + f"- n{d}:\n" for d in range(1, 30))
                                    + "  " * 30 + "- x\n"),
    "flow-sequence": lambda s: _one(s, "focus_areas: [", "security, ", "x]\n"),
    "flow-mapping": lambda s: _lines(s, lambda i: f"k{i}: {{a: 1, b: [x, y], c: {{d: e}}}}\n"),
    "one-flow-mapping": lambda s: "name: bench\nx: {" + ", ".join(f"k{i}: v" for i in range(s // 10)) + "}\n",
    "anchors-aliases": lambda s: _lines(s, lambda i: f"a{i}: &a{i} [x, y]\nb{i}: *a{i}\n"),
    "merges": lambda s: "name: bench\nbase: &b {x: 1, y: 2}\n" + _lines(s, lambda i: f"m{i}: {{<<: *b, z: {i}}}\n")[12:],
    "binary": lambda s: _lines(s, lambda i: f"k{i}: !!binary {base64.b64encode(bytes(range(48))).decode()}\n"),
    "timestamps": lambda s: _lines(s, lambda i: f"k{i}: 2001-12-14t21:59:43.10-05:00\n"),
    "floats": lambda s: _lines(s, lambda i: f"k{i}: [!!float '1.5', 6.8523015e+5, .inf, -.NaN]\n"),
    "int-forms": lambda s: _lines(s, lambda i: f"k{i}: [0x{i:x}, 0{i:o}, 0b101, 190:20:30, !!int '{i}']\n"),
    "long-hex-int": lambda s: _one(s, "x: 0x", "f"),
    "numeric-keys": lambda s: _lines(s, lambda i: f"m{i}:\n" + "".join(f"  {k}: 0\n" for k in range(1, 30))),
    "colliding-keys": lambda s: _lines(s, lambda i: f"m{i}:\n" + "".join(f"  {k * M}: 0\n" for k in range(1, 1001))),
    "comments": lambda s: _one(s, "", "# review the change for errors\n", ""),
    "long-complex-key": lambda s: _one(s, "? ", "x", "\n: 1\n"),
}


def _time(path: Path) -> float:
    start = time.perf_counter()
    crewmint.load_agent_definition(path)
    return time.perf_counter() - start


def _per_mb(folder: str, name: str, size: float) -> tuple[Path, float]:
    path = Path(folder) / f"{name}-{size}.yaml"
    text = CONSTRUCTS[name](int(size * 1_000_000))
    path.write_text(text)
    return path, len(text.encode()) / 1_000_000


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="0.25,0.5,1", help="file sizes in MB")
    parser.add_argument("--repeat", type=int, default=3, help="the best of this many runs counts")
    parser.add_argument("constructs", nargs="*", default=[name for name in CONSTRUCTS if name != "plain"])
    args = parser.parse_args()
    sizes = [float(size) for size in args.sizes.split(",")]
    print(f"{'construct':24} " + "  ".join(f"{size:>5} MB: s/MB (x plain)" for size in sizes) + "  growth")
    with tempfile.TemporaryDirectory() as folder:
        for name in args.constructs:
            row = []
            for size in sizes:
                # The plain file is timed in turn with the construct, so that
                # the ratio holds on a machine whose load changes.
                files = [_per_mb(folder, name, size), _per_mb(folder, "plain", size)]
                best = [min(_time(path) for _ in range(args.repeat)) / mb for path, mb in files]
                row.append((best[0], best[0] / best[1]))
            figures = "  ".join(f"{per_mb:9.2f} ({ratio:5.2f}x)    " for per_mb, ratio in row)
            # How much the ratio to the plain file grows from the smallest size
            # to the largest: near 1.0 when the construct is linear too.
            print(f"{name:24} {figures}  {row[-1][1] / row[0][1]:5.2f}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
