// The test signer of testing/catalog-sign, compiled into this test program: the core library's test
// rule links only the core, and the tests need envelopes signed on the spot.
#include "../../../testing/catalog-sign/catalog_sign.cpp"  // NOLINT(bugprone-suspicious-include)
