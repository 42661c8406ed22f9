/*
 * Checks ListTokenizer, which is driven by first() and then next() until it returns null, and
 * localizeDecimalPoint. The cases fix which ';'-separated items come back. A one-character first
 * item followed by ';' is dropped, while a lone "x" or a trailing "c" is kept. Empty items between
 * separators never appear.
 */
#include "foundation/text/list_tokenizer.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(ListTokenizerTest, SplitsAtSemicolonsSkippingShortItems) {
    struct Case {
        const char* text;
        std::vector<std::string> items;
    } cases[] = {
        {"a;bc;;d", {"bc", "d"}},
        {"plain", {"plain"}},
        {"x", {"x"}},
        {";;", {}},
        {"", {}},
        {"/usr/lib/;/opt/plugins/;", {"/usr/lib/", "/opt/plugins/"}},
        {"ab;c", {"ab", "c"}},
    };
    for (const Case& c : cases) {
        ListTokenizer t;
        std::vector<std::string> got;
        for (const char* item = t.first(c.text); item; item = t.next())
            got.push_back(item);
        EXPECT_EQ(got, c.items) << c.text;
    }
    ListTokenizer t;
    EXPECT_EQ(t.first(nullptr), nullptr);
    // A 3000-character item comes back as 1023 characters, and next() then returns null, so the
    // rest is not handed out as further items.
    const std::string longItem(3000, 'q');
    const char* item = t.first(longItem.c_str());
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(std::strlen(item), 1023u);
    EXPECT_EQ(t.next(), nullptr);
}

TEST(LocalizeDecimalPointTest, ReplacesTheFirstSeparatorOnly) {
    // The "C" locale fixes the decimal point to '.'. Only the first ',' is replaced, the output is
    // cut to its size ("12" in three bytes), and null input yields "".
    ASSERT_NE(std::setlocale(LC_NUMERIC, "C"), nullptr);
    char out[16];
    localizeDecimalPoint("1,5", out, sizeof out);
    EXPECT_STREQ(out, "1.5");
    localizeDecimalPoint("1,5,7.2", out, sizeof out);
    EXPECT_STREQ(out, "1.5,7.2");
    localizeDecimalPoint("42", out, sizeof out);
    EXPECT_STREQ(out, "42");
    char small[3];
    localizeDecimalPoint("12,345", small, sizeof small);
    EXPECT_STREQ(small, "12");
    localizeDecimalPoint(nullptr, out, sizeof out);
    EXPECT_STREQ(out, "");
}

}  // namespace
