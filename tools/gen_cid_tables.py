#!/usr/bin/env python3
"""Writes cid_tables.h and cid_tables.cpp, the VC-3 weight matrices and DC,
AC and run code tables, from the project's copy of the tables.

    gen_cid_tables.py [--tables TABLES_JSON] [OUTPUT_DIR]

TABLES_JSON defaults to tools/data/cid_tables.json and OUTPUT_DIR to
plugin/Qo/dnxhd_low_latency/src, both found from this script's tools/
directory, so a plain run from a clone rewrites the committed files. Each
distinct table is written once, named by the lowest compression ID that owns
it; cid_profiles.cpp points its rows at them. The build never runs this
script: its output is kept in the tree, and scripts/check_generated.sh fails
when the two differ.
"""

import argparse
import json
import os
import sys

WEIGHTS = 64
AC_SYMBOLS = 257
RUNS = 62
DC_COUNTS = {"10bit": 14, "8bit": 12}


def fail(message):
    sys.exit(f"gen_cid_tables: {message}")


def expect_list(values, size, low, high, what):
    if not isinstance(values, list) or len(values) != size:
        fail(f"{what}: expected {size} values")
    for v in values:
        if not isinstance(v, int) or not low <= v <= high:
            fail(f"{what}: value {v!r} outside {low}..{high}")
    return values


def expect_codes(codes, lengths, max_length, what):
    for i, (c, n) in enumerate(zip(codes, lengths)):
        if not 1 <= n <= max_length or c >= (1 << n):
            fail(f"{what}: code {i} ({c}, {n} bits) is not a code of 1..{max_length} bits")


def c_array(ctype, name, values, per_line=16):
    lines = [f"const {ctype} {name}[{len(values)}] = {{"]
    for start in range(0, len(values), per_line):
        chunk = values[start:start + per_line]
        lines.append("    " + ", ".join(str(v) for v in chunk) + ",")
    lines.append("};")
    return "\n".join(lines)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    src_dir = os.path.join(here, "..", "plugin", "Qo", "dnxhd_low_latency", "src")
    parser = argparse.ArgumentParser(prog="gen_cid_tables.py")
    parser.add_argument("--tables", metavar="TABLES_JSON",
                        default=os.path.join(here, "data", "cid_tables.json"),
                        help="table data (default: tools/data/cid_tables.json)")
    parser.add_argument("out_dir", metavar="OUTPUT_DIR", nargs="?",
                        default=src_dir,
                        help="where to write cid_tables.h and cid_tables.cpp "
                             "(default: plugin/Qo/dnxhd_low_latency/src)")
    args = parser.parse_args()
    try:
        with open(args.tables, encoding="utf-8") as f:
            tables = json.load(f)
    except (OSError, ValueError) as e:
        fail(f"cannot read {args.tables}: {e}")
    out_dir = args.out_dir

    decls = []  # (ctype, name, size)
    defs = []

    def add(ctype, name, values):
        decls.append((ctype, name, len(values)))
        defs.append(c_array(ctype, name, values))

    for kind in ("luma", "chroma"):
        for key in sorted(tables[f"{kind}_weights"], key=int):
            w = expect_list(tables[f"{kind}_weights"][key], WEIGHTS, 0, 255,
                            f"{kind} weights {key}")
            if w[0] != 0 or min(w[1:]) < 1:
                fail(f"{kind} weights {key}: entry 0 must be 0 and the others positive")
            add("uint8_t", f"kLumaWeights{key}" if kind == "luma" else f"kChromaWeights{key}", w)

    for key in ("10bit", "8bit"):
        dc = tables["dc"][key]
        n = DC_COUNTS[key]
        codes = expect_list(dc["codes"], n, 0, 255, f"dc codes {key}")
        lengths = expect_list(dc["lengths"], n, 1, 8, f"dc lengths {key}")
        expect_codes(codes, lengths, 8, f"dc {key}")
        name = "10Bit" if key == "10bit" else "8Bit"
        add("uint8_t", f"kDcCodes{name}", codes)
        add("uint8_t", f"kDcLengths{name}", lengths)

    for key in sorted(tables["ac"], key=int):
        ac = tables["ac"][key]
        codes = expect_list(ac["codes"], AC_SYMBOLS, 0, 0xFFFF, f"ac codes {key}")
        lengths = expect_list(ac["lengths"], AC_SYMBOLS, 1, 16, f"ac lengths {key}")
        symbols = expect_list(ac["symbols"], 2 * AC_SYMBOLS, 0, 255, f"ac symbols {key}")
        expect_codes(codes, lengths, 16, f"ac {key}")
        add("uint16_t", f"kAcCodes{key}", codes)
        add("uint8_t", f"kAcLengths{key}", lengths)
        add("uint8_t", f"kAcSymbols{key}", symbols)

    for key in sorted(tables["run"], key=int):
        run = tables["run"][key]
        codes = expect_list(run["codes"], RUNS, 0, 0xFFFF, f"run codes {key}")
        lengths = expect_list(run["lengths"], RUNS, 1, 16, f"run lengths {key}")
        expect_codes(codes, lengths, 16, f"run {key}")
        add("uint16_t", f"kRunCodes{key}", codes)
        add("uint8_t", f"kRunLengths{key}", lengths)

    for key in sorted(tables["run_values"], key=int):
        values = expect_list(tables["run_values"][key], RUNS, 1, RUNS, f"run values {key}")
        if sorted(values) != list(range(1, RUNS + 1)):
            fail(f"run values {key}: not every run 1..{RUNS} exactly once")
        add("uint8_t", f"kRunValues{key}", values)

    banner = ("// Generated by tools/gen_cid_tables.py from the VC-3 tables; do not edit.\n"
              "// Each distinct table is stored once and named by the lowest compression ID\n"
              "// that uses it; the rows of cid_profiles point at them.\n")
    header = ["#pragma once"] + banner.rstrip("\n").split("\n") + [
        "", "#include <cstdint>", "", "namespace cid_tables {", ""]
    for ctype, name, size in decls:
        header.append(f"extern const {ctype} {name}[{size}];")
    header += ["", "}  // namespace cid_tables", ""]

    source = banner.rstrip("\n").split("\n") + [
        "", '#include "cid_tables.h"', "", "namespace cid_tables {", ""]
    for d in defs:
        source += [d, ""]
    source += ["}  // namespace cid_tables", ""]

    with open(os.path.join(out_dir, "cid_tables.h"), "w", encoding="utf-8") as f:
        f.write("\n".join(header))
    with open(os.path.join(out_dir, "cid_tables.cpp"), "w", encoding="utf-8") as f:
        f.write("\n".join(source))


if __name__ == "__main__":
    main()
