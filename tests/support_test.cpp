// The small shared pieces in src/support that wrap a linked library: the percent-encoder
// for engine paths and queries.

#include <gtest/gtest.h>

#include <string>

#include "support/percent.h"

namespace korvanel {
namespace {

TEST(Support, PercentEncode) {
    struct Case {
        const char* what;
        std::string text;
        std::string encoded;
    };
    const Case cases[] = {
        {"ordinary ids pass unchanged", "ABCD-1234-xyz", "ABCD-1234-xyz"},
        {"unreserved marks kept", "AZaz09-._~", "AZaz09-._~"},
        {"a blank", "Client A", "Client%20A"},
        {"separators cannot add a segment", "Client A/factura 1.pdf", "Client%20A%2Ffactura%201.pdf"},
        {"dot segments stay inside the segment", "a b/../c", "a%20b%2F..%2Fc"},
        {"query and fragment marks", "a+b&c=d?#%", "a%2Bb%26c%3Dd%3F%23%25"},
        {"an escape is encoded as it is", "ab%2Fc", "ab%252Fc"},
        {"UTF-8 byte by byte, upper-case hex", "carpeta-\xC3\xA7", "carpeta-%C3%A7"},
        {"invalid UTF-8 and control bytes", std::string("\xFF\x01\x7F", 3), "%FF%01%7F"},
        {"an embedded NUL", std::string("a\0b", 3), "a%00b"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(percent_encode(c.text), c.encoded) << c.what;
}

}  // namespace
}  // namespace korvanel
