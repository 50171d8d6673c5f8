# The two set-up commands of the project: `make run` and `make test`.
# Both install what is missing first, so a fresh Debian 12 machine needs nothing else.

JOBS      ?= $(shell nproc)
RELEASE   := build/release
TESTBUILD := build/test
BENCH     := build/bench
ARGS      ?=

export CCACHE_DIR ?= $(HOME)/.cache/ccache

.PHONY: deps run release test build-test bench clean screenshots

deps:
	@bash scripts/install-deps.sh

release: deps
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RELEASE) -j $(JOBS)

run: release
	$(RELEASE)/bin/orvexium $(ARGS)

build-test: deps
	cmake -S . -B $(TESTBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
		-DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" \
		-DORVEXIUM_TESTS=ON -DORVEXIUM_BENCHMARKS=ON -DORVEXIUM_SANITIZE=ON
	cmake --build $(TESTBUILD) -j $(JOBS)

test: build-test
	cd $(TESTBUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The README's pictures of the web interface, from its browser tests.
SHOTS := $(CURDIR)/$(TESTBUILD)/screenshots
screenshots: build-test
	cd $(TESTBUILD) && ORVEXIUM_SCREENSHOT_DIR=$(SHOTS) bin/test_webui \
		--gtest_filter='WebUiTest.AFirstLocalVisit*:WebUiTest.EverySection*:WebUiTest.ALayoutOf*:WebUiPhoneTest.NoViewScrolls*'
	mkdir -p docs/screenshots
	cp $(SHOTS)/dashboard.png $(SHOTS)/settings.png $(SHOTS)/layout.png docs/screenshots/
	cp $(SHOTS)/phone-dashboard.png docs/screenshots/dashboard-phone.png

bench: deps
	cmake -S . -B $(BENCH) -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEXIUM_BENCHMARKS=ON
	cmake --build $(BENCH) -j $(JOBS)

clean:
	rm -rf build
