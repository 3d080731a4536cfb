"""Stack operands in the hot loops of the SIMD kernels, per ISA level.

Disassembles the kernel objects of the build (objdump), finds every loop
(a backward jump and the instructions it spans) that does floating-point
vector arithmetic, and counts the instructions in it that read or write the
stack (an operand relative to %rsp). A vector instruction with a
stack operand is an accumulator or operand vector kept in memory, which no
hot loop may have; scalar reloads (e.g. row pointers) are listed apart. Only innermost loops are reported (a loop containing
another is the outer loop of a blocking, where loading and storing the
running sums is intended).

Run: python bench/check_spills.py [--build build/<tag>] [--all]
Exit status 1 when a hot loop of a level's variant touches the stack.
"""

import argparse
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
OBJECTS = ["panel_dots", "rank_bins", "kernels", "itq_kernels", "float16"]
ARITH = re.compile(r"\b(v?(mul|add|sub|max|min|cmp)[a-z]*p[sd])\b")
# Only %rsp: the kernels are built without a frame pointer, so %rbp is an
# ordinary base register there.
STACK = re.compile(r"\(%rsp[),]")
VECTOR = re.compile(r"%[xyz]mm")
LINE = re.compile(r"^\s*([0-9a-f]+):\s+(.*)$")
FUNC = re.compile(r"^[0-9a-f]+ <(.*)>:$")
JUMP = re.compile(r"^j[a-z]+\s+([0-9a-f]+)\b")


def functions(obj):
    out = subprocess.run(["objdump", "-d", "--no-show-raw-insn", "-C", str(obj)],
                         check=True, capture_output=True, text=True).stdout
    name, body = None, []
    for line in out.splitlines():
        m = FUNC.match(line)
        if m:
            if name:
                yield name, body
            name, body = m.group(1), []
            continue
        m = LINE.match(line)
        if m and name:
            body.append((int(m.group(1), 16), m.group(2)))
    if name:
        yield name, body


def hot_loops(body):
    """(start, end, instructions) of innermost loops doing FP vector math."""
    loops = []
    for addr, ins in body:
        m = JUMP.match(ins)
        if m:
            target = int(m.group(1), 16)
            if target <= addr:
                loops.append((target, addr))
    inner = [l for l in loops
             if not any(o != l and l[0] <= o[0] and o[1] <= l[1] for o in loops)]
    for start, end in inner:
        ins = [i for a, i in body if start <= a <= end]
        if any(ARITH.search(i) for i in ins):
            yield start, end, ins


def level_of(name):
    for level in ("avx512", "avx2", "baseline"):
        if f"_{level}(" in name:
            return level
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", type=Path)
    ap.add_argument("--all", action="store_true", help="also list loops without stack operands")
    args = ap.parse_args()
    build = args.build or sorted((ROOT / "build").glob("cp*"))[0]
    objdir = build / "CMakeFiles" / "zemcore.dir" / "core" / "compute"
    bad = 0
    for stem in OBJECTS:
        for name, body in functions(objdir / f"{stem}.cpp.o"):
            level = level_of(name)
            if level is None:
                continue
            for start, end, ins in hot_loops(body):
                stack = [i for i in ins if STACK.search(i)]
                spills = sum(1 for i in stack if VECTOR.search(i))
                if spills or args.all:
                    short = name.replace("zem::compute::(anonymous namespace)::", "")
                    short = short.split("(")[0]
                    print(f"{level:<9}{short:<30} loop {start:#x}-{end:#x}: {len(ins):4d} "
                          f"instructions, {spills:3d} vector / {len(stack) - spills:3d} scalar "
                          f"stack operands")
                bad += spills > 0
    print(f"{bad} hot loops keep vectors on the stack")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
