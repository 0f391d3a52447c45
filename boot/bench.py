"""./dev bench: time from QEMU's start to the verdict, for each route, with the
firmware's countdowns skipped (as ./dev run does) and left in (a plain boot).

A benchmark, not a test: it prints min and median per route and exits 0 when
every run gave 'ran'.
"""
import argparse
import statistics
import sys
import tempfile
import os

from boot import cli, media


def main(argv=None):
    p = argparse.ArgumentParser(prog="./dev bench", description=__doc__.split("\n\n")[0])
    p.add_argument("--runs", type=int, default=5, help="boots per route and mode (default %(default)s)")
    p.add_argument("--image", required=True)
    bench = p.parse_args(argv)
    rows, all_ran = [], True
    with tempfile.TemporaryDirectory(prefix="hello-bench-") as work:
        for route in media.ROUTES:
            row = [route]
            for keep in (False, True):
                args = cli.parser().parse_args(["--via", route, "--image", bench.image,
                                                "--log", os.path.join(work, "console.log")]
                                               + (["--keep-countdowns"] if keep else []))
                cli._check(args)
                times = []
                for _ in range(bench.runs):
                    _, result, _ = cli.boot(args)
                    all_ran &= result.outcome.verdict == "ran"
                    times.append(result.seconds)
                row += [min(times), statistics.median(times)]
            rows.append(row)
            print(f"  {route}: done", file=sys.stderr)
    print(f"QEMU start to verdict, {bench.runs} runs each (seconds)")
    print("| route | skipped: min | skipped: median | countdowns: min | countdowns: median | speed-up (median) |")
    print("|---|---|---|---|---|---|")
    for route, fast_min, fast_median, slow_min, slow_median in rows:
        print(f"| {route} | {fast_min:.2f} | {fast_median:.2f} | {slow_min:.2f} | {slow_median:.2f} |"
              f" {slow_median / fast_median:.1f}x |")
    if not all_ran:
        print("bench: some runs did not give 'ran'; the times are not comparable", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
