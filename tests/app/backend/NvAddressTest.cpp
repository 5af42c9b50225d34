/*
 * Checks how NvAddress reports itself as text and compares itself, building each address from a
 * string, from a QHostAddress or through its setters. A port alone does not make an address.
 */
#include "backend/nvaddress.h"

#include <gtest/gtest.h>

namespace {

TEST(NvAddress, NullAddressesDisplayAsNull)
{
    NvAddress empty;
    EXPECT_TRUE(empty.isNull());
    EXPECT_EQ(empty.port(), 0);
    EXPECT_EQ(empty.toString(), "<NULL>");

    // A port without a host is still null, so the port is left out of the text too.
    NvAddress portOnly(QString(), 47989);
    EXPECT_TRUE(portOnly.isNull());
    EXPECT_EQ(portOnly.toString(), "<NULL>");
}

TEST(NvAddress, DisplayForms)
{
    struct Case {
        QString text;
        unsigned short port;
        QString shown;
    };
    // An IPv6 literal gets brackets so that its port stays separable: fe80::1 with 47989 becomes
    // [fe80::1]:47989. Host names and other text pass through unchecked.
    const Case cases[] = {
        {"192.168.1.5", 47989, "192.168.1.5:47989"},
        {"fe80::1", 47989, "[fe80::1]:47989"},
        {"fe80::1%eth0", 47989, "[fe80::1%eth0]:47989"},
        {"mypc.local", 47989, "mypc.local:47989"},
        {"not an address", 1, "not an address:1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NvAddress(c.text, c.port).toString(), c.shown) << c.text.toStdString();
    }
    EXPECT_EQ(NvAddress(QHostAddress("::1"), 80).address(), "::1");
}

TEST(NvAddress, EqualityIsExactTextAndPort)
{
    // Comparison does not fold case, even for IPv6 digits.
    EXPECT_NE(NvAddress("FE80::1", 47989), NvAddress("fe80::1", 47989));
    EXPECT_NE(NvAddress("MyPC", 47989), NvAddress("mypc", 47989));
    EXPECT_NE(NvAddress("mypc", 47989), NvAddress("mypc", 47990));
    EXPECT_EQ(NvAddress("mypc", 47989), NvAddress("mypc", 47989));

    NvAddress a;
    a.setAddress(QHostAddress("10.0.0.1"));
    a.setPort(1234);
    EXPECT_EQ(a, NvAddress("10.0.0.1", 1234));
}

} // namespace
