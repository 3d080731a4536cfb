# make demo       - set up, build, run the demo job on generated data
# make test       - set up, build, run every test
# make test-asan  - native tests and the pytest suite on an ASan+UBSan build
# make wheel      - a self-contained manylinux wheel in dist/, checked and
#                   smoke-tested in a fresh venv (WHEEL_PYTHON picks the
#                   interpreter it is built for)
# make bench      - set up with the bench extra, run the benchmarks
# Everything runs in the project's .venv, which scripts/setup creates from
# PYTHON (default python3) and keeps; see the README.
PYTHON ?= python3
VENV_PY := $(CURDIR)/.venv/bin/python
WHEEL_PYTHON ?= $(VENV_PY)

.PHONY: setup build test test-asan demo wheel bench clean

setup:
	@PYTHON="$(PYTHON)" bash scripts/setup

build: setup

test: setup
	$(VENV_PY) -m pytest -q tests

demo:
	@PYTHON="$(PYTHON)" ZEM_EXTRAS= bash scripts/setup
	$(VENV_PY) scripts/demo.py

test-asan: setup
	@bash scripts/test-asan $(ARGS)

wheel: setup
	@bash scripts/check-wheel "$(WHEEL_PYTHON)"

bench:
	@PYTHON="$(PYTHON)" ZEM_EXTRAS=bench bash scripts/setup
	$(VENV_PY) bench/bench_fit.py
	$(VENV_PY) bench/bench_communities.py
	$(VENV_PY) bench/bench_search.py

clean:
	rm -rf build dist .pytest_cache
