#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef REDEZUR_HAVE_TEST_EMULATOR
#include "test_emulator.h"
#endif

// GoogleTest's own main, but ctest runs several cases per process: a process
// whose cases were all skipped exits with ctest's skip code, so the skip
// shows there and is not counted as a pass.
int main(int argc, char** argv) {
#ifdef REDEZUR_HAVE_TEST_EMULATOR
  // Built for another machine and run under its emulator: a death test
  // starts the command line GoogleTest was given again, so that line starts
  // with the emulator, which the host can run, and this binary after it.
  std::vector<std::string> words = {REDEZUR_TEST_EMULATOR};
  words.insert(words.end(), argv, argv + argc);
  std::vector<char*> args;
  for (std::string& word : words) args.push_back(&word[0]);
  args.push_back(nullptr);
  int count = static_cast<int>(words.size());
  ::testing::InitGoogleMock(&count, args.data());
#else
  ::testing::InitGoogleMock(&argc, argv);
#endif
  const int status = RUN_ALL_TESTS();
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  if (status == 0 && unit.test_to_run_count() > 0 &&
      unit.skipped_test_count() == unit.test_to_run_count()) {
    return 77;
  }
  return status;
}
