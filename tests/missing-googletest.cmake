# Stands in for the test suite when GoogleTest was not found, so that ctest
# fails and says why instead of passing with no tests run.
message(FATAL_ERROR
  "GoogleTest was not found when the build was configured, so the tests were not built.\n"
  "Install it (Debian and Ubuntu: apt-get install libgtest-dev) and configure again, "
  "or configure with -DBUILD_TESTING=OFF to build without tests.")
