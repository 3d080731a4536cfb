"""Runs tables of hostile-input cases in one child interpreter.

A case is (id, expression, expected) where expected is the name of the
exception class the expression must raise, or None when it must return.
Every case runs in one child, after a prelude that defines the helpers the
expressions use, so a crash or an abort in native code fails the test
(naming the case that was running) instead of killing pytest.

    outcomes = run_cases(PRELUDE, CASES)          # {id: "TypeError" | "None"}
    assert_outcomes(CASES, outcomes)              # one failure listing every wrong case
"""

import os
import subprocess
import sys
import textwrap

import pytest

_RUNNER = textwrap.dedent(
    """
    import sys
    cases = {cases!r}
    exec(compile({prelude!r}, "<prelude>", "exec"))
    for label, expr, expected in cases:
        print("START", label, flush=True)
        try:
            eval(expr)
            got = None
        except BaseException as e:
            got = type(e).__name__
            if not isinstance(e, Exception):
                raise
        print("DONE", label, got, flush=True)
    """
)


def run_cases(prelude, cases, env=None, timeout=120):
    """Runs every case; returns {id: exception name or "None"}. A child that
    dies fails the calling test, naming the case it died in."""
    script = _RUNNER.format(cases=[tuple(c) for c in cases], prelude=textwrap.dedent(prelude))
    full_env = dict(os.environ, **(env or {}))
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=full_env, timeout=timeout)
    lines = proc.stdout.splitlines()
    started = [line.split()[1] for line in lines if line.startswith("START")]
    outcomes = {line.split()[1]: line.split()[2] for line in lines if line.startswith("DONE")}
    if proc.returncode != 0:
        last = started[-1] if started else "<prelude>"
        pytest.fail(f"child exited with {proc.returncode} during case {last!r}:\n"
                    f"{proc.stderr[-2000:]}")
    return outcomes


def assert_outcomes(cases, outcomes):
    wrong = {label: (outcomes.get(label), expected or "None")
             for label, _, expected in cases if outcomes.get(label) != (expected or "None")}
    assert not wrong, f"(got, expected) per case: {wrong}"
