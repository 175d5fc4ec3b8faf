#include <gmock/gmock.h>
#include <gtest/gtest.h>

// GoogleTest's own main, but ctest runs several cases per process: a process
// whose cases were all skipped exits with ctest's skip code, so the skip
// shows there and is not counted as a pass.
int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  const int status = RUN_ALL_TESTS();
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  if (status == 0 && unit.test_to_run_count() > 0 &&
      unit.skipped_test_count() == unit.test_to_run_count()) {
    return 77;
  }
  return status;
}
