# SPDX-License-Identifier: MIT
# Stands in for the test suite when it could not be built, so that ctest
# fails and says why instead of passing with no tests run.
# usage: cmake -DREASON=... -P unavailable.cmake
message(FATAL_ERROR "${REASON}")
