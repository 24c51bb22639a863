#!/usr/bin/env python3
"""Table of medians over the rounds of scripts/bench.sh --rounds N.

Each round's figure is the median of that qo_bench run's timed runs; this
prints the median over the rounds, and each round's figure beside it to show
the spread.

Usage: bench_medians.py RESULTS_DIR ROUNDS "CONTENT..." CONFIG...
"""

import json
import statistics
import sys


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__.strip().splitlines()[-1])
    results, rounds, names = sys.argv[1], int(sys.argv[2]), sys.argv[4:]
    contents = sys.argv[3].split()
    print(f"{'configuration':<20} {'content':<10} {'encode fps':>10} {'decode fps':>10}"
          "  per round: encode / decode")
    for name in names:
        for content in contents:
            tag = name + ("_photo" if content == "photo" else "")
            runs = []
            for r in range(1, rounds + 1):
                with open(f"{results}/{tag}.r{r}.json") as f:
                    runs.append(json.load(f)["results"])
            enc = [run["encode_fps"]["median"] for run in runs]
            dec = [run["decode_fps"]["median"] for run in runs]
            print(f"{name:<20} {content:<10} {statistics.median(enc):>10.1f} "
                  f"{statistics.median(dec):>10.1f}  {' '.join(f'{e:.0f}' for e in enc)} / "
                  f"{' '.join(f'{d:.0f}' for d in dec)}")


if __name__ == "__main__":
    main()
