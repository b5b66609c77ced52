#!/usr/bin/env bash
# Runs the end-to-end scenarios in the test terminal, with the scratch
# folders that they cannot make from inside Wine.
set -u
program=$1
shift
source "$(dirname "$0")/../support/scratch-disks.sh"
# CLEANER_E2E_FILTER: only the scenarios it names (a gtest filter).
bash "$(dirname "$0")/../support/run-in-terminal.sh" "$program" ${CLEANER_E2E_FILTER:+--gtest_filter="$CLEANER_E2E_FILTER"} "$@"
