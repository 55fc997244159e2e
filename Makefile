# make run    builds and starts the application
# make test   builds and runs every test (CI runs exactly this)
# make bench  builds and prints the benchmark figures
# make fuzz   builds and runs each fuzz target for FUZZ_SECONDS (default 120)
# make test-repeat N=10  runs the desktop and end-to-end tests N times under load
# make package builds the Debian package (build/corvane_<version>_<arch>.deb)
# Each installs the Debian packages it needs first (scripts/install-deps.sh).

BUILD_DIR ?= build
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory

.PHONY: all deps build run test test-repeat bench fuzz package clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@scripts/run-app.sh $(BUILD_DIR)/bin/corvane

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The tests that drive a window, a browser or the whole app: the ones a loaded
# machine could make fail now and then.
N ?= 10
REPEAT_TESTS ?= shell_e2e_test|window_e2e_test|app_e2e_test|app_secrets_e2e_test|ui_browser_tests|updater_e2e_test
test-repeat: build
	@scripts/test-repeat.sh $(BUILD_DIR) $(N) '$(REPEAT_TESTS)'

bench: build
	@tests/support/with_postgres.sh $(BUILD_DIR)/bin/worker_bench
	@$(BUILD_DIR)/bin/sample_bench
	@tests/support/with_postgres.sh $(BUILD_DIR)/bin/tunnel_bench
	@tests/support/with_postgres.sh tests/support/with_desktop.sh $(BUILD_DIR)/bin/shell_bench
	@tests/support/with_postgres.sh tests/support/with_desktop.sh $(BUILD_DIR)/bin/result_bench
	@cd ui && CORVANE_UI_DIST=$(abspath $(BUILD_DIR))/ui-dist npm run --silent bench
	@tests/support/with_postgres.sh env SIDECAR_PATH=$(abspath $(BUILD_DIR))/bin/sidecar sh -c 'cd ui && npm run --silent bench:db'

FUZZ_SECONDS ?= 120
fuzz: build
	@cd $(BUILD_DIR)/fuzz && for target in json_string value_forms line_splitter; do \
	  echo "fuzzing $$target for $(FUZZ_SECONDS) s"; \
	  ./$${target}_fuzz -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 -print_final_stats=1 || exit 1; \
	done

package: build
	@cd $(BUILD_DIR) && cpack -G DEB
	@ls $(BUILD_DIR)/corvane_*.deb

clean:
	rm -rf $(BUILD_DIR)
