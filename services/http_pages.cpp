// The pages the HTTP server answers with: documents under the root, the
// status files, the debug page and the error pages.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "core/support/logger.h"
#include "platform/rtl/format.h"
#include "platform/rtl/str_utils.h"
#include "services/http_connection.h"
#include "services/http_server.h"
#include "services/status_files.h"

std::string MimeType(const std::string& Path) {
  size_t dot = Path.rfind('.');
  size_t slash = Path.rfind('/');
  std::string ext;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ext = UpperCase(Path.substr(dot));
  static const struct {
    const char* Ext;
    const char* Type;
  } table[] = {{".TXT", "text/plain"}, {".CSS", "text/css"},       {".RTF", "text/rtf"},  {".XML", "text/xml"},
               {".XSL", "text/xml"},   {".JS", "text/javascript"}, {".GIF", "image/gif"}, {".JPG", "image/jpg"},
               {".JPEG", "image/jpg"}, {".PNG", "image/png"}};
  for (const auto& t : table)
    if (ext == t.Ext) return t.Type;
  return "text/html";
}

std::string HtmlEscape(const std::string& S) {
  std::string r;
  r.reserve(S.size());
  for (char c : S) {
    switch (c) {
      case '&': r += "&amp;"; break;
      case '<': r += "&lt;"; break;
      case '>': r += "&gt;"; break;
      case '"': r += "&quot;"; break;
      default: r += c;
    }
  }
  return r;
}

namespace {

// Any failure to open or read the file is answered 404; a read failure of a
// file that opened is logged, as it points at a fault on the server's side.
// A file above SendFileAbove bytes is left open in Body, to go out from it.
void AppendFile(const std::string& FileName, THttpBody& Body, size_t SendFileAbove) {
  struct stat st {};
  // Only regular files: a directory or a device under the root is no document.
  if (stat(FileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw EHTTPException(404);
  int fd = open(FileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw EHTTPException(404);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    throw EHTTPException(404);
  }
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > SendFileAbove) {
    Body.File = fd;
    Body.FileSize = static_cast<size_t>(st.st_size);
    return;
  }
  std::string data;
  try {
    ReadDescriptor(fd, FileName, data);
  } catch (const std::exception& e) {
    close(fd);
    Log(LOG_ERR, e.what());
    throw EHTTPException(404);
  }
  close(fd);
  if (Body.Data.empty())
    Body.Data = std::move(data);
  else
    Body.Data += data;
}

void AppendDebugPage(const THttpRequest& Request, std::string& Output) {
  Output += "<html><head><title>Debug information</title></head><body>\r\n";
  Output += "<b>URI:</b><i>" + HtmlEscape(Request.URI) + "</i><br/>\r\n";
  Output += "<b>Headers:</b><br/><ul>\r\n";
  for (const std::string& h : Request.Headers) Output += "<li>" + HtmlEscape(h) + "</li>\r\n";
  Output += "</ul></body></html>\r\n";
}

}  // namespace

THttpBody::~THttpBody() { CloseFile(); }

void THttpBody::CloseFile() {
  if (File >= 0) ::close(File);
  File = -1;
  FileSize = 0;
}

int ProcessHttpRequest(const std::string& DocRoot, const THttpRequest& Request, std::string& Output,
                       std::string& ContentType) {
  THttpBody body;
  body.Data = std::move(Output);
  int code = AnswerHttpRequest(DocRoot, Request, SIZE_MAX, body, ContentType);
  Output = std::move(body.Data);
  return code;
}

int AnswerHttpRequest(const std::string& DocRoot, const THttpRequest& Request, size_t SendFileAbove, THttpBody& Body,
                      std::string& ContentType) {
  std::string& Output = Body.Data;
  int code = 200;
  std::string text;
  try {
    if (Request.Method != "GET") throw EHTTPException(405);
    for (unsigned char c : Request.URI)
      if (c < 0x20) throw EHTTPException(400);
    std::string path = Request.URI;
    if (!path.empty() && path[0] == '/') path.erase(0, 1);
    std::string query;
    size_t q = path.find('?');
    if (q != std::string::npos) {
      query = UpperCase(path.substr(q + 1));
      path.erase(q);
    }
    // No part of the path may be hidden or lead out of the root: every
    // segment that starts with "." ("..", ".git", ".htpasswd") is refused.
    size_t start = 0;
    for (;;) {
      size_t end = path.find('/', start);
      if (start < path.size() && path[start] == '.') throw EHTTPException(403);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (path.empty() || path.back() == '/') path += "index.htm";
    ContentType = MimeType(path);
    if (StartsWith(path, "dout")) {
      Body.File = OpenStatFile(StatusKindDevices, Output, StrToIntDef(ParseQuery(query, "THR", "0"), 0), SendFileAbove,
                               Body.FileSize);
    } else if (StartsWith(path, "cout")) {
      Body.File = OpenStatFile(StatusKindLink, Output, 0, SendFileAbove, Body.FileSize);
    } else if (StartsWith(path, "debug")) {
      AppendDebugPage(Request, Output);
    } else {
      AppendFile(DocRoot + path, Body, SendFileAbove);
    }
    return 200;
  } catch (const EHTTPException& e) {
    code = e.Code();
    text = e.what();
  } catch (const std::exception& e) {
    code = 500;
    text = e.what();
  } catch (...) {
    code = 500;
    text = "unknown exception";
  }
  Body.CloseFile();
  return AppendErrorPage(code, text, Output, ContentType);
}

int AppendErrorPage(int Code, const std::string& Text, std::string& Output, std::string& ContentType) {
  std::string t = HtmlEscape(Text);
  Output += StrFmt("<html><head><title>%d %s</title></head><body><h1>%d %s</h1></body>\r\n", Code, t.c_str(), Code,
                   t.c_str());
  ContentType = "text/html";
  return Code;
}
