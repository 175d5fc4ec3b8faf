# Loaded by project() before the flag cache entries are made: the defaults
# here are what CI's plain pass builds, so a plain configure (the README's
# install recipe, scripts/run-demo.sh, scripts/test.sh) builds the same way.
# Line tables (-g1) are enough for a failing test's backtrace and cost a
# quarter less than full debug information.
set(CMAKE_C_FLAGS_RELWITHDEBINFO_INIT "-O2 -g1 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO_INIT "-O2 -g1 -DNDEBUG")
