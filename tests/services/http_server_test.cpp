/*
 * Drives a running HTTP listener over real sockets and checks the raw bytes it answers, the lines
 * it logs and its counts of connections being read and answered. The tests go from status files
 * and documents through refusals and deflate to broken requests, slow or silent clients and a port
 * in use. Timeouts come from moving a fake clock, while sockets and threads run in real time, so
 * many checks wait for a state or a log line instead of expecting it at once. A second listener
 * inside a test shares the log, the clock and the document root with the fixture's own.
 */
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "tests/services/http_fixture.h"

namespace {

// Text of Size bytes that deflate shrinks.
std::string TextOf(size_t Size) {
  // The text depends on Size alone, so a test can build it again to compare. Whole lines are added
  // until there is enough, and the last one is cut to the exact size.
  std::string s;
  for (int k = 0; s.size() < Size; ++k) s += "line " + std::to_string(k) + " of the page\n";
  return s.substr(0, Size);
}

std::string GetReq(const std::string& Uri, const std::string& Headers = "") {
  // Each line in Headers must bring its own CR LF, because the blank line that ends the head
  // follows directly.
  return "GET " + Uri + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Headers + "\r\n";
}

// Inflates raw deflate data; Rest gets the bytes after the end of the stream.
std::string Inflate(const std::string& Data, std::string& Rest) {
  z_stream z{};
  // Negative window bits select raw deflate: zlib then expects no header and leaves the checksum
  // after the stream unread.
  EXPECT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
  // Z_FINISH has to reach the end of the stream in one call, so the inflated text must fit into
  // this 1 MB.
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Data.data()));
  z.avail_in = static_cast<uInt>(Data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  // total_in counts just the bytes that belong to the stream, so the remainder starts right behind
  // its last block.
  Rest = Data.substr(z.total_in);
  inflateEnd(&z);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- routes

TEST_F(THttpTest, StatusFilesByRouteWithTheirContentTypeAndAccessLine) {
  MakeSet(2);
  const std::string dout1 = "<?xml version=\"1.0\"?><dout>line one</dout>\r\n";
  const std::string cout = "<?xml version=\"1.0\"?><cout>link</cout>\r\n";
  Put(StatusDir() + "dout1.xml", dout1);
  Put(StatusDir() + "cout.xml", cout);
  EXPECT_EQ(Ask(GetReq("/dout.xml?THR=1")), Response(200, "text/xml", dout1));
  // The parameter name matches in either case, and the route without ".xml" sends the same bytes
  // labelled as HTML.
  EXPECT_EQ(Ask(GetReq("/dout?thr=1")), Response(200, "text/html", dout1));
  EXPECT_EQ(Ask(GetReq("/cout")), Response(200, "text/html", cout));
  EXPECT_EQ(Ask(GetReq("/dout.xml?THR=5")),
            Response(200, "text/xml", "<?xml version=\"1.0\"?><dout dnr=\"1\"/>"));  // no such line
  // The number at the end of the access line is the size of the body, without the head.
  EXPECT_TRUE(
      FLog->Contains(LOG_INFO, "127.0.0.1 - \"GET /dout.xml?THR=1 HTTP/1.1\" 200 " + std::to_string(dout1.size())));
  EXPECT_TRUE(FLog->Contains(LOG_INFO, "127.0.0.1 - \"GET /cout HTTP/1.1\" 200 " + std::to_string(cout.size())));
}

TEST_F(THttpTest, RequestWithoutProtocolGetsTheStatusLineAndTheBodyOnly) {
  // No set: the daemon does not run, the empty document answers.
  EXPECT_EQ(Ask("GET /dout\r\nHost: ignored\r\n\r\n"), "HTTP/1.1 200\r\n<?xml version=\"1.0\"?><dout dnr=\"2\"/>");
  // The missing protocol leaves the blank before the closing quote. 36 is the length of the empty
  // document: 21 for the XML declaration and 15 for the element.
  EXPECT_TRUE(FLog->Contains(LOG_INFO, "127.0.0.1 - \"GET /dout \" 200 36"));
}

TEST_F(THttpTest, DebugPageEchoesUriAndHeadersEscaped) {
  std::string body = Ask("GET /debug?a=<b>&c=\"d\" HTTP/1.0\r\nX-Test: 1<2 & 3>2\r\nHost: h\r\n\r\n");
  std::string page =
      "<html><head><title>Debug information</title></head><body>\r\n"
      "<b>URI:</b><i>/debug?a=&lt;b&gt;&amp;c=&quot;d&quot;</i><br/>\r\n"
      "<b>Headers:</b><br/><ul>\r\n"
      "<li>X-Test: 1&lt;2 &amp; 3&gt;2</li>\r\n"
      "<li>Host: h</li>\r\n"
      "</ul></body></html>\r\n";
  // The request says HTTP/1.0, yet the expected status line says HTTP/1.1: the answer does not
  // take over the client's version.
  EXPECT_EQ(body, Response(200, "text/html", page));
}

TEST_F(THttpTest, FilesWithTheirContentTypes) {
  const struct {
    const char* Name;
    const char* Type;
  } cases[] = {{"a.txt", "text/plain"}, {"a.css", "text/css"},       {"a.rtf", "text/rtf"},    {"a.xml", "text/xml"},
               {"a.xsl", "text/xml"},   {"a.js", "text/javascript"}, {"a.gif", "image/gif"},   {"a.jpg", "image/jpg"},
               {"a.jpeg", "image/jpg"}, {"a.png", "image/png"},      {"A.TXT", "text/plain"},  {"a.htm", "text/html"},
               {"noext", "text/html"},  {"a.b.Png", "image/png"},    {"sub/x.Css", "text/css"}};
  // The text after the last dot decides, in either case: "a.b.Png" is image/png and "A.TXT"
  // text/plain. A name without a dot falls back to text/html.
  for (const auto& c : cases) {
    std::string data = std::string("content of ") + c.Name + "\n";
    data += '\0';  // bytes go out as they are
    data += "\xff";
    Put(Doc(c.Name), data);
    EXPECT_EQ(Ask(GetReq(std::string("/") + c.Name)), Response(200, c.Type, data)) << c.Name;
  }
}

TEST_F(THttpTest, DirectoryPathServesItsIndex) {
  Put(Doc("index.htm"), "<p>root</p>");
  Put(Doc("sub/index.htm"), "<p>sub</p>");
  EXPECT_EQ(Ask(GetReq("/")), Response(200, "text/html", "<p>root</p>"));
  EXPECT_EQ(Ask(GetReq("/sub/")), Response(200, "text/html", "<p>sub</p>"));
  // The query is cut off before the path is mapped, so "/?x=1" still ends in "/" and gets the
  // index.
  EXPECT_EQ(Ask(GetReq("/?x=1")), Response(200, "text/html", "<p>root</p>"));
}

TEST_F(THttpTest, RefusalsGetAnErrorPage) {
  std::filesystem::create_directories(FDocRoot + "/.git");
  Put(Doc(".git/config"), "secret");
  Put(Doc(".hidden"), "secret");
  Put(Doc("sub/.x"), "secret");
  // The dot files created above exist, so their 403 cannot come from a missing file. "/sub/../.x"
  // is refused although it stays inside the root, and "/sub" without the final slash is not taken
  // for its index. The last URI is split into two literals because "\x01b" would be read as one
  // longer hex escape.
  const struct {
    const char* Uri;
    int Code;
  } cases[] = {
      {"/.hidden", 403},
      {"/a/../../etc/passwd", 403},
      {"/..", 403},
      {"/../x", 403},
      {"/.git/config", 403},
      {"/sub/.x", 403},
      {"/sub/../.x", 403},
      {"/missing.htm", 404},
      {"/sub", 404},
      {"/sub/missing/", 404},
      {"/a\tb", 400},
      {"/a\x01"
       "b",
       400},
  };
  for (const auto& c : cases) {
    std::string text = HTTPStatusText(c.Code);
    EXPECT_EQ(Ask(GetReq(c.Uri)), Response(c.Code, "text/html", ErrorPage(c.Code, text))) << c.Uri;
  }
  // A control character in the URI appears as "?" in the access line, so it cannot break up the
  // log.
  EXPECT_TRUE(FLog->Contains(
      LOG_INFO, "127.0.0.1 - \"GET /a?b HTTP/1.1\" 400 " + std::to_string(ErrorPage(400, "Bad request").size())));
}

TEST_F(THttpTest, PostIsRefusedAfterItsBody) {
  // The body is read (and dropped) first; "GET" in it is no second request.
  std::string r = Ask("POST /index.htm HTTP/1.1\r\nContent-Length: 16\r\n\r\nGET / HTTP/1.1\r\n");
  EXPECT_EQ(r, Response(405, "text/html", ErrorPage(405, "Method not allowed")));
  // A body of exactly HttpMaxBody bytes is still read and answered; the limit itself is allowed.
  std::string big(HttpMaxBody, 'x');
  r = Ask("POST /x HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
  EXPECT_EQ(r, Response(405, "text/html", ErrorPage(405, "Method not allowed")));
  // The method is compared with its case, so "get" is refused like any other method that is not
  // GET.
  EXPECT_EQ(Ask("get / HTTP/1.1\r\n\r\n"), Response(405, "text/html", ErrorPage(405, "Method not allowed")));
}

TEST_F(THttpTest, ContentLengthThatIsNoNumberInRangeIsABadRequest) {
  Put(Doc("index.htm"), "<p>root</p>");
  // The value has to be a whole number from its first to its last character: "12x" and "1.5" are
  // not cut to 12 and 1, and the twenty nines exceed 64 bits.
  for (const char* value : {"abc", "-1", "12x", "", "99999999999999999999", "1.5"}) {
    std::string r = Ask("GET / HTTP/1.1\r\nContent-Length: " + std::string(value) + "\r\n\r\n");
    EXPECT_EQ(r, Response(400, "text/html", ErrorPage(400, "Bad request"))) << value;
  }
  EXPECT_EQ(Ask("GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"), Response(200, "text/html", "<p>root</p>"));
  // the blank after the colon is optional; the body is read before the refusal
  EXPECT_EQ(Ask("POST / HTTP/1.1\r\ncontent-length:4\r\n\r\nGET "),
            Response(405, "text/html", ErrorPage(405, "Method not allowed")));
}

TEST_F(THttpTest, ReadFailureOfAnOpenedFileIsAnswered404AndLogged) {
  // Opening /proc/self/mem works, but reading at offset 0 fails with EIO because nothing is mapped
  // at address 0. That gives a failure after a successful open, which a missing file could not.
  // The listener runs in this process, so "self" is the test itself.
  ASSERT_EQ(symlink("/proc/self/mem", Doc("mem.txt").c_str()), 0);
  EXPECT_EQ(Ask(GetReq("/mem.txt")), Response(404, "text/html", ErrorPage(404, "Not found")));
  EXPECT_TRUE(FLog->Contains(LOG_ERR, "can't read '" + Doc("mem.txt") + "': Input/output error"));
}

TEST_F(THttpTest, ContentLengthThatIsNoLengthIsAnswered400) {
  Put(Doc("a.txt"), "a");
  const std::string bad = Response(400, "text/html", ErrorPage(400, "Bad request"));
  // 9223372036854775808 is 2^63, one more than a signed 64-bit number holds. A sign, a hex prefix
  // or a blank between digits also makes the value invalid.
  for (const char* value :
       {"abc", "", "-1", "+5", "1 2", "0x10", "16abc", "9223372036854775808", "99999999999999999999"}) {
    EXPECT_EQ(Ask("POST /a.txt HTTP/1.1\r\nContent-Length: " + std::string(value) + "\r\n\r\n"), bad) << value;
    // The same values go out with a GET, which needs no body: the header is checked whatever the
    // method is.
    EXPECT_EQ(Ask(GetReq("/a.txt", "content-length:" + std::string(value) + "\r\n")), bad) << value;
  }
  EXPECT_TRUE(FLog->Contains(
      LOG_INFO, "127.0.0.1 - \"POST /a.txt HTTP/1.1\" 400 " + std::to_string(ErrorPage(400, "Bad request").size())));
  // the value is the text after the colon, blanks or none around it
  EXPECT_EQ(Ask(GetReq("/a.txt", "Content-Length:3\r\n") + "xyz"), Response(200, "text/plain", "a"));
  EXPECT_EQ(Ask(GetReq("/a.txt", "Content-Length:  0  \r\n")), Response(200, "text/plain", "a"));
}

// ---------------------------------------------------------------- deflate

TEST_F(THttpTest, DeflateOnlyForTextAbove256BytesWhenAccepted) {
  // The rows change one condition at a time: 256 bytes against 257, gzip alone, no Accept-Encoding
  // at all, and a type that is not text. The 257-byte row also mixes the case of the header name
  // and of the coding.
  const struct {
    const char* Name;
    size_t Size;
    const char* Accept;
    const char* Type;
    bool Deflated;
  } cases[] = {
      {"t256.txt", 256, "Accept-Encoding: gzip, deflate\r\n", "text/plain", false},
      {"t257.txt", 257, "accept-encoding: GZIP, Deflate\r\n", "text/plain", true},
      {"page.htm", 5000, "Accept-Encoding: deflate\r\n", "text/html", true},
      {"big.xml", 5000, "Accept-Encoding: gzip\r\n", "text/xml", false},
      {"big.css", 5000, "", "text/css", false},
      {"img.png", 5000, "Accept-Encoding: deflate\r\n", "image/png", false},
  };
  for (const auto& c : cases) {
    std::string data = TextOf(c.Size);
    Put(Doc(c.Name), data);
    std::string r = Ask(GetReq(std::string("/") + c.Name, c.Accept));
    if (!c.Deflated) {
      EXPECT_EQ(r, Response(200, c.Type, data)) << c.Name;
      continue;
    }
    size_t headEnd = r.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << c.Name;
    std::string body = r.substr(headEnd + 4);
    // The head depends on the body just through its length, so the expected one is built with as
    // many blanks and cut off before them. Content-length has to count the bytes as sent, not the
    // size of the file.
    EXPECT_EQ(r.substr(0, headEnd + 4),
              Response(200, c.Type, std::string(body.size(), ' '), true).substr(0, headEnd + 4))
        << c.Name;
    std::string rest;
    EXPECT_EQ(Inflate(body, rest), data) << c.Name;
    // The Adler-32 trailer of the zlib stream follows the deflate data.
    uLong adler =
        adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    // The checksum is stored with its highest byte first: 0x11223344 goes out as 11 22 33 44.
    std::string trailer = {static_cast<char>(adler >> 24), static_cast<char>(adler >> 16),
                           static_cast<char>(adler >> 8), static_cast<char>(adler)};
    // Comparing the whole remainder also shows that nothing follows the four checksum bytes.
    EXPECT_EQ(rest, trailer) << c.Name;
    // the access line counts the whole zlib stream, its 2-byte header too
    EXPECT_TRUE(FLog->Contains(
        LOG_INFO, "127.0.0.1 - \"GET /" + std::string(c.Name) + " HTTP/1.1\" 200 " + std::to_string(body.size() + 2)))
        << c.Name;
  }
}

TEST_F(THttpTest, LargeDocumentsAndStatusFilesGoOutWhole) {
  // Above HttpSendFileAbove the answer goes out from the file itself.
  MakeSet(1);
  std::string dout = "<?xml version=\"1.0\"?><dout>" + TextOf(HttpSendFileAbove * 3) + "</dout>";
  // One byte above the limit is the smallest size that goes out from the file itself.
  std::string page = TextOf(HttpSendFileAbove + 1);
  Put(StatusDir() + "dout.xml", dout);
  Put(Doc("page.htm"), page);
  EXPECT_EQ(Ask(GetReq("/dout.xml")), Response(200, "text/xml", dout));
  EXPECT_EQ(Ask(GetReq("/page.htm")), Response(200, "text/html", page));
  // Without a protocol the large answer too has just the status line before the body, so sending
  // from the file does not bring the headers back.
  EXPECT_EQ(Ask("GET /page.htm\r\n\r\n"), "HTTP/1.1 200\r\n" + page);
  EXPECT_TRUE(FLog->Contains(LOG_INFO, "127.0.0.1 - \"GET /dout.xml HTTP/1.1\" 200 " + std::to_string(dout.size())));
  // a client that takes deflate still gets it deflated
  std::string r = Ask(GetReq("/page.htm", "Accept-Encoding: deflate\r\n"));
  size_t headEnd = r.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  std::string body = r.substr(headEnd + 4), rest;
  EXPECT_EQ(r.substr(0, headEnd + 4),
            Response(200, "text/html", std::string(body.size(), ' '), true).substr(0, headEnd + 4));
  EXPECT_EQ(Inflate(body, rest), page);
}

// ---------------------------------------------------------------- early ends

TEST_F(THttpTest, MalformedRequestsEndWithoutAnswer) {
  // The two long lines are 1025 bytes without their CR LF, one more than is accepted: 5 + 1011 + 9
  // for the request line and 3 + 1022 for the header. The last two rows stop too early, one before
  // the blank line and one after 3 of 10 body bytes.
  const struct {
    std::string Request;
    const char* Logged;
  } cases[] = {
      {"GET / FOO/1.0\r\n\r\n", "receive request with unknown protocol:FOO/1.0"},
      {"GET / http/1.1\r\n\r\n", "receive request with unknown protocol:http/1.1"},
      {"\r\n", "receive empty HTTP request"},
      {"GET\r\n", "method name and URI not present"},
      {"GET    \r\n", "method name and URI not present"},
      {"GET /" + std::string(1011, 'a') + " HTTP/1.1\r\n\r\n",  // 1025 bytes
       "can't read HTTP request:No buffer space available code:105"},
      {"GET / HTTP/1.1\r\nX: " + std::string(1022, 'a') + "\r\n\r\n",
       "can't read HTTP headers:No buffer space available code:105"},
      {"GET / HTTP/1.1\r\n", "can't read HTTP headers:Connection reset by peer code:104"},
      {"GET / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", "can't read HTTP document:Connection reset by peer code:104"},
  };
  for (const auto& c : cases) {
    // Two rows expect the same text, so a line left from the row before could pass for this one's.
    FLog->Clear();
    auto conn = Connect();
    conn->SendAll(c.Request.data(), c.Request.size(), 5000);
    ::shutdown(conn->Handle(), SHUT_WR);  // the request ends here
    EXPECT_EQ(ReadAll(*conn), "") << c.Logged;
    EXPECT_TRUE(WaitUntil([&] { return FLog->Contains(LOG_ERR, c.Logged); })) << c.Logged;
  }
}

TEST_F(THttpTest, LinesOfTheGreatestLengthAreRead) {
  std::string uri = "/" + std::string(1010, 'a');  // "GET " + uri + " HTTP/1.1" is 1024 bytes
  // The header line has the greatest length as well, 3 + 1021 = 1024 bytes. A 404 instead of a
  // dropped connection shows that both lines were accepted and the name was looked up.
  EXPECT_EQ(Ask("GET " + uri + " HTTP/1.1\r\nX: " + std::string(1021, 'b') + "\r\n\r\n"),
            Response(404, "text/html", ErrorPage(404, "Not found")));
}

TEST_F(THttpTest, HeaderLinesAreLimited) {
  std::string headers;
  for (int k = 0; k < HttpMaxHeaderLines; ++k) headers += "X-" + std::to_string(k) + ": 1\r\n";
  Put(Doc("a.txt"), "a");
  EXPECT_EQ(Ask(GetReq("/a.txt", headers.substr(std::string("Host: 127.0.0.1\r\n").size()))),
            Response(200, "text/plain", "a"));
  // GetReq adds a Host line of its own, so this head has 100 + 1 = 101 lines and the connection
  // ends without an answer.
  EXPECT_EQ(Ask(GetReq("/a.txt", headers)), "");
  EXPECT_TRUE(FLog->Contains(LOG_ERR, "can't read HTTP headers:more than 100 header lines code:7"));
}

TEST_F(THttpTest, IdleConnectionIsDroppedAfter20Seconds) {
  // The clock moves in quarters of the limit for as long as the log line is missing. A single jump
  // could come before the server has taken the connection, and its wait would then start after the
  // jump.
  auto idle = Connect();
  EXPECT_TRUE(
      WaitUntil([&] { return FLog->Contains(LOG_ERR, "can't read HTTP request: time out expired"); }, HttpWaitMs / 4));
  EXPECT_EQ(ReadAll(*idle), "");
  // a request that stops half-way is dropped the same way by its thread
  FLog->Clear();
  auto half = Connect();
  half->SendAll("GET /", 5, 5000);
  EXPECT_TRUE(
      WaitUntil([&] { return FLog->Contains(LOG_ERR, "can't read HTTP request:Connection timed out code:110"); },
                HttpWaitMs / 4));
  EXPECT_EQ(ReadAll(*half), "");
}

// ---------------------------------------------------------------- resources

TEST_F(THttpTest, HundredSilentConnectionsLeaveTheServerAnswering) {
  Put(Doc("a.txt"), "a");
  std::vector<std::unique_ptr<TTcpClient>> silent;
  for (int k = 0; k < 100; ++k) silent.push_back(Connect());
  // If each silent connection held a worker, this request would find none free and stay
  // unanswered.
  EXPECT_EQ(Ask(GetReq("/a.txt")), Response(200, "text/plain", "a"));
  // the silent ones hold no thread
  EXPECT_TRUE(WaitUntil([&] { return FDaemon->ActiveConnections() == 0; }));
  EXPECT_FALSE(FLog->Contains("too many HTTP connections: connection from 127.0.0.1 closed"));
}

TEST_F(THttpTest, SilentConnectionsBeyondTheIdleLimitCloseTheOldest) {
  std::vector<std::unique_ptr<TTcpClient>> silent;
  // The loop runs up to and including HttpMaxIdle, so it opens one connection more than may stay
  // idle.
  for (size_t k = 0; k <= HttpMaxIdle; ++k) silent.push_back(Connect());
  EXPECT_EQ(ReadAll(*silent.front()), "");  // closed by the server, not after 10 s
  EXPECT_TRUE(
      WaitUntil([&] { return FLog->Count("too many idle HTTP connections: connection from 127.0.0.1 closed") == 1; }));
  // The count of closed connections is checked before this next client connects, since one more
  // connection on top of a full idle set could push out another.
  Put(Doc("a.txt"), "a");
  EXPECT_EQ(Ask(GetReq("/a.txt")), Response(200, "text/plain", "a"));
}

TEST_F(THttpTest, BodyAboveTheLimitEndsTheConnectionAtOnce) {
  // 100 MB announced and streamed: the server drops the connection after the
  // head and never holds the body.
  auto c = Connect();
  std::string head = "POST / HTTP/1.1\r\nContent-Length: 104857600\r\n\r\n";
  c->SendAll(head.data(), head.size(), 5000);
  std::string chunk(65536, 'x');
  int64_t sent = 0;
  try {
    while (sent < 104857600) {
      c->SendAll(chunk.data(), chunk.size(), 5000);
      sent += static_cast<int64_t>(chunk.size());
    }
  } catch (const ESocketError& e) {
    // Which error arrives depends on timing: the first send after the server's reset reports
    // ECONNRESET, a later one EPIPE.
    EXPECT_TRUE(e.Code() == ECONNRESET || e.Code() == EPIPE) << e.what();
  }
  // Without a drop the loop would end after 1600 chunks of 65536 bytes with sent at 104857600, so
  // a smaller sum proves that the connection ended early.
  EXPECT_LT(sent, 104857600);
  EXPECT_TRUE(WaitUntil([&] {
    return FLog->Contains(LOG_ERR,
                          "can't read HTTP document:body of 104857600 bytes above the limit of 1048576 code:27");
  }));
  Put(Doc("a.txt"), "a");
  EXPECT_EQ(Ask(GetReq("/a.txt")), Response(200, "text/plain", "a"));
}

TEST_F(THttpTest, AnAnswerItsClientSawEndIsNoLongerCounted) {
  // The count of requests being answered drops before the client can see
  // the end of its answer, whether a worker sent it all or the listener
  // sent its rest; so a client that has read its answer never finds it
  // still counted.
  Put(Doc("a.txt"), "a");
  const std::string big(4 << 20, 'b');
  Put(Doc("big.txt"), big);
  // The count is read at once, without WaitUntil, because waiting would hide a count that drops
  // too late. Such a delay would show only in some runs, hence the repetition.
  for (int k = 0; k < 200; ++k) {
    ASSERT_EQ(Ask(GetReq("/a.txt")), Response(200, "text/plain", "a"));
    ASSERT_EQ(FDaemon->ActiveConnections(), 0) << k;
  }
  for (int k = 0; k < 5; ++k) {
    auto reader = SlowReader("/big.txt");
    // The client has read nothing yet, so the answer is stuck in the socket buffers and the count
    // stays at 1 until ReadAll below takes the rest.
    ASSERT_TRUE(WaitUntil([&] { return FDaemon->ActiveConnections() == 1; }));
    ASSERT_EQ(ReadAll(*reader), Response(200, "text/plain", big));
    ASSERT_EQ(FDaemon->ActiveConnections(), 0) << k;
  }
}

TEST_F(THttpTest, HalfRequestsHoldNoWorkerAndStopEndsThem) {
  Put(Doc("a.txt"), "a");
  Put(Doc("big.txt"), std::string(16 << 20, 'b'));
  // More clients than there are workers and answers at once, each with half
  // a request sent.
  const int half = HttpMaxConnections + 8;
  std::vector<std::unique_ptr<TTcpClient>> busy;
  for (int k = 0; k < half; ++k) {
    busy.push_back(Connect());
    // The 21 bytes are the complete request line with its CR LF. The blank line is missing, so the
    // server goes on waiting for headers.
    busy.back()->SendAll("GET /a.txt HTTP/1.1\r\n", 21, 5000);
  }
  // The stop below must find every half request already being read, or the number of cancel lines
  // would not match.
  ASSERT_TRUE(WaitUntil([&] { return FDaemon->ReadingConnections() == half; }));
  // Reading and answering are counted apart: a request becomes active only when its head is
  // complete.
  EXPECT_EQ(FDaemon->ActiveConnections(), 0);
  EXPECT_EQ(Ask(GetReq("/a.txt")), Response(200, "text/plain", "a"));
  // and one whose answer waits for it to read
  auto reader = SlowReader("/big.txt");
  ASSERT_TRUE(WaitUntil([&] { return FDaemon->ActiveConnections() == 1; }));
  // stopping the listener ends them all without an answer and waits for the workers
  FDaemon->Terminate();
  FDaemon->WaitFor();
  // WaitFor has returned, so the counts are final and need no WaitUntil.
  EXPECT_EQ(FDaemon->ActiveConnections(), 0);
  EXPECT_EQ(FDaemon->ReadingConnections(), 0);
  EXPECT_EQ(FLog->Count("can't read HTTP headers:Operation canceled code:125"), static_cast<size_t>(half));
  // the reader's answer is cut wherever the stop found it (the cut itself is
  // checked below by what the reader got), with its one cancel line
  EXPECT_EQ(FLog->Count("can't send HTTP document:Operation canceled code:125") +
                FLog->Count("can't send HTTP response:Operation canceled code:125"),
            1u);
  for (auto& c : busy) EXPECT_EQ(ReadAll(*c), "");
  // A whole answer would be the body plus its head, so fewer bytes than the body alone prove that
  // it was cut.
  EXPECT_LT(ReadAll(*reader).size(), size_t{16 << 20});
}

TEST_F(THttpTest, SlowReadersHoldNoWorker) {
  const std::string big(16 << 20, 'b');
  Put(Doc("big.txt"), big);
  Put(Doc("a.txt"), "a");
  std::vector<std::unique_ptr<TTcpClient>> readers;
  // One reader more than there are workers: if a slow answer kept its worker, none would be left
  // for the small request below.
  const int n = HttpWorkerThreads + 1;
  for (int k = 0; k < n; ++k) readers.push_back(SlowReader("/big.txt"));
  ASSERT_TRUE(WaitUntil([&] { return FDaemon->ActiveConnections() == n; }));
  EXPECT_EQ(Ask(GetReq("/a.txt")), Response(200, "text/plain", "a"));
  // one reads now: its answer goes out whole
  EXPECT_EQ(ReadAll(*readers.back()), Response(200, "text/plain", big));
  readers.pop_back();
  // The finished reader has to leave the count before the clock moves, so that the timeouts below
  // belong to the other n - 1 alone.
  ASSERT_TRUE(WaitUntil([&] { return FDaemon->ActiveConnections() == n - 1; }));
  // the others take nothing for 20 s: each is closed
  FClock.Advance(HttpWaitMs);
  EXPECT_TRUE(WaitUntil([&] { return FDaemon->ActiveConnections() == 0; }));
  // One line for each stalled reader; the one that read its answer to the end logged no timeout.
  EXPECT_EQ(FLog->Count("can't send HTTP document:Connection timed out code:110"), static_cast<size_t>(n - 1));
  for (auto& r : readers) EXPECT_LT(ReadAll(*r).size(), big.size());
}

TEST_F(THttpTest, SlowHeadsAndIdleConnectionsLeaveOthersAnswered) {
  Put(Doc("a.txt"), "a");
  std::vector<std::unique_ptr<TTcpClient>> idle, slow;
  for (int k = 0; k < 100; ++k) idle.push_back(Connect());
  // 32 clients send one line of their head every 19 s
  for (int k = 0; k < 32; ++k) {
    slow.push_back(Connect());
    slow.back()->SendAll("GET /a.txt HTTP/1.1\r\n", 21, 5000);
  }
  // The clock may move only when all 32 heads are being read, since their time runs from the first
  // byte the server got.
  ASSERT_TRUE(WaitUntil([&] { return FDaemon->ReadingConnections() == 32; }));
  FClock.Advance(19000);
  for (auto& c : slow) c->SendAll("X-Slow: 1\r\n", 11, 5000);
  // a client with a whole request gets all of its answer within a second
  auto c = Connect();
  std::string req = GetReq("/a.txt");
  c->SendAll(req.data(), req.size(), 5000);
  // This limit uses real time, because the fake clock stands still here and would never run out.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::string answer;
  for (;;) {
    // The time left is worked out again for each receive, so all pieces of the answer share one
    // second instead of getting one each.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    char buf[4096];
    // When the second is used up, -1 ends the loop and the comparison below fails on the
    // incomplete answer.
    int got = left.count() > 0 ? c->Receive(buf, sizeof buf, static_cast<int>(left.count())) : -1;
    if (got <= 0) break;
    answer.append(buf, static_cast<size_t>(got));
  }
  EXPECT_EQ(answer, Response(200, "text/plain", "a"));
  // 20 s after their first byte the slow heads are closed, and so are the
  // connections that sent nothing
  FClock.Advance(1000);
  // 19000 + 1000 ms make the full 20 s. The header line sent at 19 s did not start the wait anew,
  // or the slow heads would last until 39 s. The two messages tell heads that began from
  // connections that never sent a byte.
  EXPECT_TRUE(WaitUntil([&] {
    return FLog->Count("can't read HTTP headers:Connection timed out code:110") == 32 &&
           FLog->Count("can't read HTTP request: time out expired") == 100;
  }));
  for (auto& s : slow) EXPECT_EQ(ReadAll(*s), "");
  EXPECT_EQ(FDaemon->ReadingConnections(), 0);
}

TEST_F(THttpTest, HeadSlowerThanTheDeadlineIsClosedAtTheDeadline) {
  // A listener of its own, so that the short deadline is set before Start and the fixture's
  // listener keeps its default.
  TTCPHttpDaemon d("127.0.0.1", "0", FDocRoot);
  d.SetHeadDeadline(3000);
  d.Start();
  Put(Doc("a.txt"), "a");
  auto slow = Connect(d.BoundPort());
  slow->SendAll("GET /a.txt HTTP/1.1\r\n", 21, 5000);
  ASSERT_TRUE(WaitUntil([&] { return d.ReadingConnections() == 1; }));
  // Two steps of 1000 ms and the 999 ms below add up to 2999 of the 3000 ms. The lines sent in
  // between show that progress does not extend the deadline.
  for (int k = 0; k < 2; ++k) {
    FClock.Advance(1000);
    slow->SendAll("X: 1\r\n", 6, 5000);
  }
  FClock.Advance(999);
  // a request answered now shows that the listener has looked at the time
  // 1 ms before the deadline
  EXPECT_EQ(Ask(GetReq("/a.txt"), d.BoundPort()), Response(200, "text/plain", "a"));
  EXPECT_FALSE(FLog->Contains("can't read HTTP headers:Connection timed out code:110"));
  EXPECT_EQ(d.ReadingConnections(), 1);
  // This last millisecond reaches the deadline exactly, and that is enough to close the
  // connection.
  FClock.Advance(1);
  EXPECT_TRUE(
      WaitUntil([&] { return FLog->Contains(LOG_ERR, "can't read HTTP headers:Connection timed out code:110"); }));
  EXPECT_EQ(ReadAll(*slow), "");
  EXPECT_EQ(d.ReadingConnections(), 0);
}

// ---------------------------------------------------------------- listening

TEST_F(THttpTest, TakenPortIsRetriedUntilFree) {
  TTcpListener blocker;
  blocker.Listen("127.0.0.1", 0);
  uint16_t port = blocker.LocalAddress().Port;
  // The whole log is compared below, so lines from the fixture's own listener must be gone first.
  FLog->Clear();
  TTCPHttpDaemon d("127.0.0.1", std::to_string(port), FDocRoot);
  // The constructor already tries to bind. A failure is logged and leaves the port at 0 instead of
  // throwing, so the object can still be started.
  EXPECT_EQ(d.BoundPort(), 0);
  EXPECT_EQ(FLog->Texts(), std::vector<std::string>{"can't bind socket:Address already in use code:98"});
  d.SetRetryInterval(100);
  d.Start();
  // still taken: tried again, logged once
  ASSERT_TRUE(WaitUntil([&] { return FClock.MonoMs() > 1000000 + 1000; }, 100));
  EXPECT_EQ(d.BoundPort(), 0);
  blocker.Close();
  // Retries follow the fake clock, so it has to go on moving, here by one retry interval per look,
  // until an attempt finds the port free.
  ASSERT_TRUE(WaitUntil([&] { return d.BoundPort() == port; }, 100));
  // The log still holds the one line from the constructor: neither the failed retries nor the
  // final success added another.
  EXPECT_EQ(FLog->Texts(), std::vector<std::string>{"can't bind socket:Address already in use code:98"});
  Put(Doc("a.txt"), "a");
  EXPECT_EQ(Ask(GetReq("/a.txt"), port), Response(200, "text/plain", "a"));
}

TEST_F(THttpTest, BadPortIsABindFailure) {
  FLog->Clear();
  // A port that is not a number takes the same way as a failed bind, with "Invalid argument" as
  // the reason, and the constructor still returns.
  TTCPHttpDaemon d("127.0.0.1", "eighty", FDocRoot);
  EXPECT_EQ(d.BoundPort(), 0);
  EXPECT_EQ(FLog->Texts(), std::vector<std::string>{"can't bind socket:Invalid argument code:22"});
}
