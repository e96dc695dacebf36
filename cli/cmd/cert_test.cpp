/*
 * Checks that the expiration cell takes its date from the zone in TZ and its mark only after the
 * expiry second.
 */
#include "cli/cmd/cert.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace cmd {
namespace {

TEST(CertList, ExpirationCellInTheLocalZoneWithTheExpiredMark) {
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
    const std::time_t expiry = 1767225600;  // 2026-01-01 00:00:00 UTC, 09:00 in Tokyo
    EXPECT_EQ(ExpirationCell(expiry, expiry - 3600), "01/01/2026");  // later today
    EXPECT_EQ(ExpirationCell(expiry, expiry), "01/01/2026");         // the last valid second
    EXPECT_EQ(ExpirationCell(expiry, expiry + 86400), "01/01/2026 (Expired)");
    ::setenv("TZ", "America/Los_Angeles", 1);
    ::tzset();
    // In Los Angeles this moment is 15:00 on December 31, so day and year both change.
    EXPECT_EQ(ExpirationCell(expiry, expiry - 3600), "12/31/2025");
}

}  // namespace
}  // namespace cmd
