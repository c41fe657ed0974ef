// The page tool's --server: the forms an operator or a web developer writes.
#include "pageclient/ServerAddress.h"

#include <gtest/gtest.h>

namespace tal::page {
namespace {

// Without a port the result is 8889; the scheme may be in capitals, path and query are dropped,
// and an IPv6 host loses its brackets. Ports 0 and 65536 lie just outside the accepted range, and
// a colon with nothing after it is refused rather than given the default.
TEST(PageServerAddress, TheFormsWrittenByHandOrCopiedFromAPage) {
    const struct {
        const char* Text;
        const char* Host; // nullptr: refused
        int Port;
    } cases[] = {
        {"127.0.0.1:8889", "127.0.0.1", 8889},
        {"localhost", "localhost", 8889},
        {"http://localhost:9000", "localhost", 9000},
        {"HTTP://tsrv02:9000/TalCard/Timestamp?x=1", "tsrv02", 9000},
        {"http://127.0.0.1/", "127.0.0.1", 8889},
        {"[::1]:8890", "::1", 8890},
        {"http://[::1]/", "::1", 8889},
        {"https://localhost:8889", nullptr, 0}, // the program serves plain HTTP
        {"ftp://localhost", nullptr, 0},
        {"localhost:", nullptr, 0},
        {":8889", nullptr, 0},
        {"localhost:0", nullptr, 0},
        {"localhost:65536", nullptr, 0},
        {"localhost:88a", nullptr, 0},
        {"::1", nullptr, 0}, // IPv6 needs its brackets
        {"[::1", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const auto& c : cases) {
        const std::optional<TServerAddress> address = ParseServerAddress(c.Text);
        // Port is not looked at in refused rows; their 0 only fills the field.
        if (c.Host == nullptr) {
            EXPECT_FALSE(address) << c.Text;
            continue;
        }
        // Has to stop the test, because the next lines dereference the optional.
        ASSERT_TRUE(address) << c.Text;
        EXPECT_EQ(address->Host, c.Host) << c.Text;
        EXPECT_EQ(address->Port, c.Port) << c.Text;
    }
}

} // namespace
} // namespace tal::page
