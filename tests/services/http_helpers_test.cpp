/*
 * Checks the listener's free helper functions with fixed inputs, without sockets or a daemon:
 * status texts, query items, the Date text and HTML escaping.
 */
#include <gtest/gtest.h>

#include "platform/rtl/datetime.h"
#include "services/http_server.h"

TEST(HttpHelpers, StatusTexts) {
  const struct {
    int Code;
    const char* Text;
  } cases[] = {{400, "Bad request"},           {403, "Forbidden"},         {404, "Not found"},
               {405, "Method not allowed"},    {408, "Request timeout"},   {500, "Internal server error"},
               {501, "Not implemented"},       {502, "Bad gateway"},       {503, "Service unavailable"},
               {504, "Gateway timeout"},       {200, "Unknown error"},     {-1, "Unknown error"}};
  // 200 and -1 share the fallback text, so a code outside the table still yields a usable message.
  for (const auto& c : cases) {
    EXPECT_EQ(HTTPStatusText(c.Code), c.Text) << c.Code;
    EXPECT_EQ(EHTTPException(c.Code).what(), std::string(c.Text));
  }
}

TEST(HttpHelpers, ParseQueryTakesTheFirstItemWithTheName) {
  const struct {
    const char* Query;
    const char* Value;
  } cases[] = {
      {"THR=2", "2"},
      {"A=1&THR=3&THR=4", "3"},
      {"  THR  =  5  &X=1", "5"},
      {"THR=\"6\"", "6"},
      {"X=\"a&THR=7\"&THR=8", "8"},  // the "&" inside quotes does not cut
      {"THREAD=1&THR=9", "9"},       // a longer name is skipped
      {"THR&THR=9", "D"},            // the bare name ends the search
      {"X=1", "D"},
      {"", "D"},
      {"THR=", ""},
      {"THR=1=2", "1=2"},
  };
  // The default "D" tells a missing item from an empty one: "X=1" gives "D", while "THR=" gives
  // "".
  for (const auto& c : cases) EXPECT_EQ(ParseQuery(c.Query, "THR", "D"), c.Value) << c.Query;
}

TEST(HttpHelpers, DateInRfc822FormWithTheOffset) {
  TDateTime t = EncodeDateTime(2026, 3, 5, 7, 8, 9, 600);
  EXPECT_EQ(HttpDateText(t, 0), "Thu, 05 Mar 2026 07:08:09 +0000");
  EXPECT_EQ(HttpDateText(t, 180), "Thu, 05 Mar 2026 07:08:09 +0300");
  // The offset is in minutes and only labels the time, which is printed unshifted: -90 is 1 h 30
  // min, so -0130, and 345 is 5 * 60 + 45, so +0545.
  EXPECT_EQ(HttpDateText(t, -90), "Thu, 05 Mar 2026 07:08:09 -0130");
  EXPECT_EQ(HttpDateText(EncodeDateTime(2026, 12, 20, 23, 59, 59, 0), 345), "Sun, 20 Dec 2026 23:59:59 +0545");
}

TEST(HttpHelpers, HtmlEscape) {
  // Single quotes stay as they are, so the result suits text and double-quoted attributes.
  EXPECT_EQ(HtmlEscape("a<b>&\"c\" 'd'"), "a&lt;b&gt;&amp;&quot;c&quot; 'd'");
}
