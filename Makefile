# make demo  - set up, build, run the demo job on generated data
# make test  - set up, build, run every test
PYTHON ?= python3

.PHONY: setup build test demo bench clean

setup:
	@bash scripts/setup

build: setup

test: setup
	$(PYTHON) -m pytest -q tests

demo: setup
	$(PYTHON) scripts/demo.py

bench: setup
	$(PYTHON) -m pip install -q ".[bench]" --no-build-isolation --no-deps >/dev/null 2>&1 || true
	$(PYTHON) bench/bench_fit.py
	$(PYTHON) bench/bench_communities.py
	$(PYTHON) bench/bench_search.py

clean:
	rm -rf build .pytest_cache
