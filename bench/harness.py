"""What the Python benchmarks share: their command line, data folder, clock, tables and targets.

Each script in bench/ imports it as `harness` (the script's own folder is first on sys.path).
"""
import argparse
import contextlib
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

MIB = 1 << 20
GIB = 1 << 30


# ------------------------------------------------------------------------------------------
# Command line


def arguments(doc, quick=None):
    """A parser whose --help shows the script's docstring as written; with `quick`, the help of
    a --quick flag (smaller data, fewer runs)."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    if quick:
        parser.add_argument("--quick", action="store_true", help=quick)
    return parser


def add_repeat(parser, full, quick):
    """--repeat N: timed runs per row; 0, the default, leaves it to `repeat_of`."""
    parser.add_argument("--repeat", type=int, default=0,
                        help=f"timed repetitions per row (default {full}, quick {quick})")


def repeat_of(args, full, quick):
    return args.repeat or (quick if args.quick else full)


def add_data_folder(parser):
    """--tmp DIR and --keep: where data_folder makes its folder, and whether it stays."""
    parser.add_argument("--tmp", default=None, help="folder for the temporary data (default: the system's)")
    parser.add_argument("--keep", action="store_true", help="keep the temporary data")


# ------------------------------------------------------------------------------------------
# Data folder


@contextlib.contextmanager
def data_folder(prefix, parent=None, keep=False, say_kept=False):
    """A new folder for a run's files (in `parent`, else the system's temporary folder), removed
    when the run ends, however it ends, unless `keep`; `say_kept` prints where it stays."""
    folder = Path(tempfile.mkdtemp(prefix=prefix, dir=parent))
    try:
        yield folder
    finally:
        if not keep:
            shutil.rmtree(folder, ignore_errors=True)
        elif say_kept:
            print(f"data kept in {folder}")


def free_gib(folder):
    return shutil.disk_usage(folder).free / GIB


def short_of_space(free, need):
    """True, after saying what to do, when `free` GiB is less than the `need`ed GiB."""
    if free < need:
        print("not enough free disk space: give another folder with --tmp", file=sys.stderr)
        return True
    return False


# ------------------------------------------------------------------------------------------
# Clock


def in_turns(works, repeat, warm_up=True, before=None, hold_results=False):
    """The seconds of each of `repeat` runs of each of `works` (callables without arguments), as
    one list per work. The works take turns within every run, so that the machine's slower and
    faster moments fall on all of them alike. `warm_up` runs each work once untimed first (pages
    mapped, caches filled, connections open); `before` runs, untimed, ahead of every timed run.
    A result is dropped inside the timing, as a caller that discards it pays for it, unless
    `hold_results`: then it is freed after the clock stops."""
    if warm_up:
        for work in works:
            work()
    runs = [[] for _ in works]
    for _ in range(repeat):
        for work, times in zip(works, runs):
            if before:
                before()
            start = time.perf_counter()
            if hold_results:
                result = work()
                times.append(time.perf_counter() - start)
                del result
            else:
                work()
                times.append(time.perf_counter() - start)
    return runs


def medians(works, repeat, **options):
    """The median seconds of each of `works`, timed in turns (options: those of in_turns)."""
    return [statistics.median(times) for times in in_turns(works, repeat, **options)]


def median_time(work, repeat, **options):
    """The median seconds of one work timed alone."""
    return medians([work], repeat, **options)[0]


def total_time(started):
    """The closing line of a long run: its seconds since perf_counter() gave `started`."""
    print(f"\nTotal time {time.perf_counter() - started:.0f} s")


# ------------------------------------------------------------------------------------------
# Tables and targets


class Table:
    """Aligned columns. `layout` has one replacement field a column, with its alignment and width
    ("{:<14}{:>20}  {}"); the headings and then each row's cells (texts, formatted by the caller)
    fill it, so heading and rows cannot drift apart. With `echo`, each line is printed as it
    comes (a long run shows its progress); else str(table) gives them all."""

    def __init__(self, layout, *headings, echo=False):
        self.layout = layout
        self.echo = echo
        self.lines = []
        if headings:
            self._add(headings)

    def row(self, *cells):
        self._add(cells)

    def _add(self, cells):
        self.lines.append(self.layout.format(*cells))
        if self.echo:
            print(self.lines[-1], flush=True)

    def __str__(self):
        return "\n".join(self.lines)


class Targets:
    """Whether every target checked so far was met, for a verdict per row and one at the end."""

    def __init__(self):
        self.met = True

    def check(self, ok, met="met", missed="MISSED"):
        """Records `ok` and gives the word for it."""
        self.met = self.met and bool(ok)
        return met if ok else missed

    def at_least(self, value, target):
        """'>= 1.00 met' or '>= 1.00 MISSED' for a value that should reach `target`; '-' where a
        row has no target."""
        if target is None:
            return "-"
        return f">= {target:.2f} " + self.check(value >= target)

    def summary(self, what):
        return f"{what} targets: " + ("all met" if self.met else "NOT all met")
