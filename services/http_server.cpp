#include "services/http_server.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/support/time_helpers.h"
#include "platform/rtl/date_format.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/format.h"

// The HTTP server's parts: http_listener.cpp runs the listener, which reads
// the requests (http_request.cpp tells what their lines say);
// http_workers.cpp runs the workers that answer them with the pages of
// http_pages.cpp. Here are the helpers they share.

std::string SocketErrorText(const ESocketError& E) { return E.Code() != 0 ? std::strerror(E.Code()) : E.what(); }

EHTTPException::EHTTPException(int Code) : Exception(HTTPStatusText(Code)), FCode(Code) {}

std::string HTTPStatusText(int Code) {
  switch (Code) {
    case 400: return "Bad request";
    case 403: return "Forbidden";
    case 404: return "Not found";
    case 405: return "Method not allowed";
    case 408: return "Request timeout";
    case 500: return "Internal server error";
    case 501: return "Not implemented";
    case 502: return "Bad gateway";
    case 503: return "Service unavailable";
    case 504: return "Gateway timeout";
    default: return "Unknown error";
  }
}

std::string HttpDateText(TDateTime Local, int OffsetMinutes) {
  int a = OffsetMinutes < 0 ? -OffsetMinutes : OffsetMinutes;
  return FormatDateTime("ddd, dd mmm yyyy hh:nn:ss", Local) +
         StrFmt(" %c%02d%02d", OffsetMinutes < 0 ? '-' : '+', a / 60, a % 60);
}

std::string HttpDateNow() {
  TDateTime t = Now();
  TDateParts p = DecodeDateTime(t);
  TDateTime whole = EncodeDateTime(p.Year, p.Month, p.Day, p.Hour, p.Min, p.Sec, 0);
  auto localSecs = static_cast<int64_t>(std::llround((whole - 25569.0) * 86400.0));
  auto offset = static_cast<int>((localSecs - LocalToUtcSeconds(t)) / 60);
  return HttpDateText(t, offset);
}
