// The transport tests' certificate maker, built into this test binary too.
#include "transport/tls_test_certs.cc"
