/*
 * Turns the text of a request into fields that the rest of the server acts on, keeping no state of
 * its own. The request line fills THttpRequest; header lines set marks on the connection, of which
 * BuildAnswer later reads the bad length and the deflate flag. Query lookup stands apart and works
 * on a plain string.
 */
#include "services/http_request.h"

#include <cstdint>
#include <string>
#include <vector>

#include "platform/rtl/str_utils.h"
#include "services/http_server.h"
#include "services/status_xml.h"

std::string ParseQuery(const std::string& Query, const std::string& Name, const std::string& Default) {
  std::vector<std::string> items;
  std::string cur;
  bool quoted = false;
  for (char c : Query) {
    if (c == '"') quoted = !quoted;
    if (c == '&' && !quoted) {
      items.push_back(Trim(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  items.push_back(Trim(cur));
  for (const std::string& item : items) {
    if (item.compare(0, Name.size(), Name) != 0) continue;
    std::string rest = TrimLeft(item.substr(Name.size()));
    // A bare name ends the search: "a&a=1" gives Default for "a".
    if (rest.empty()) return Default;
    // Name was only a prefix: for "a", the item "ab=1" leaves "b=1" and is passed over.
    if (rest[0] != '=') continue;
    std::string value = Trim(rest.substr(1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return Default;
}

namespace {

// A CONTENT-LENGTH value: decimal digits only, within 64 bits.
bool ParseContentLength(const std::string& Text, int64_t& Length) {
  if (Text.empty()) return false;
  Length = 0;
  for (char c : Text) {
    if (c < '0' || c > '9') return false;
    // Tested before multiplying, so Length cannot overflow: after 922337203685477580 a 7 still
    // fits, an 8 is refused.
    if (Length > (INT64_MAX - (c - '0')) / 10) return false;
    Length = Length * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::string ParseRequestLine(const std::string& Line, THttpRequest& Request) {
  std::string failure;
  // The first failure is kept while parsing goes on, so Request holds the parts found even when
  // refused.
  if (Line.empty()) failure = "receive empty HTTP request";
  // method, URI and protocol, split at blanks
  size_t sp = Line.find(' ');
  Request.Method = Trim(Line.substr(0, sp));
  std::string rest = sp == std::string::npos ? std::string() : Trim(Line.substr(sp + 1));
  if (failure.empty() && (Request.Method.empty() || rest.empty())) failure = "method name and URI not present";
  sp = rest.find(' ');
  Request.URI = Trim(rest.substr(0, sp));
  if (sp != std::string::npos) {
    std::string proto = Trim(rest.substr(sp + 1));
    Request.Protocol = Trim(proto.substr(0, proto.find(' ')));
  }
  if (failure.empty() && Request.URI.empty()) failure = "receive empty URI";
  // A missing protocol is accepted; BuildAnswer then sends no header fields.
  if (failure.empty() && !Request.Protocol.empty() && !StartsWith(Request.Protocol, "HTTP/"))
    failure = "receive request with unknown protocol:" + StatusSafeText(Request.Protocol);
  return failure;
}

void ParseHeaderLine(const std::string& Line, THttpConnection& C) {
  std::string u = UpperCase(Line);
  if (StartsWith(u, "CONTENT-LENGTH:")) {
    int64_t len = 0;
    // BadLength stays set even if a later length is good, and the answer becomes 400.
    if (ParseContentLength(Trim(u.substr(15)), len))
      C.BodyLeft = len;
    else
      C.BadLength = true;
  } else if (StartsWith(u, "ACCEPT-ENCODING:") && u.find("DEFLATE") != std::string::npos) {
    C.AcceptDeflate = true;
  }
}
