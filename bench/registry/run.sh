#!/usr/bin/env bash
# The registry store's benchmark in the sandbox. The registry file and the
# floors' files live in the sandbox's scratch /var/dozadive, which is on the
# file system of the scratch root ($TMPDIR or /tmp), so both sides of every
# ratio are measured on the same one. Each benchmark is repeated and the
# medians are compared.
#   bench/registry/run.sh [BUILD_DIR]
#   BENCH_ARGS: Google Benchmark's options instead of the defaults
source "$(dirname "$0")/../support/common.sh"
# shellcheck disable=SC2086 # the options are words
"$sandbox" -- "$build/bench/registry/registry_bench" \
  ${BENCH_ARGS:---benchmark_repetitions=5 --benchmark_report_aggregates_only=true}
