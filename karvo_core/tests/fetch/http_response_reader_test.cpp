// The HTTP/1.1 response reader: framing, the caps at their exact limits, and every refusal with its
// text, each fed whole and one byte at a time (a cap must hold however the bytes arrive).
#include "net/http_response_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "net/https_failure.h"

namespace karvo {
namespace {

// Feeds literal HTTP responses to HttpResponseReader and compares what comes out with the expected
// body or refusal text. The small caps set here are what the wire strings, paddings and expected
// messages are sized against, so changing one means changing the tests with it. readAll() turns a
// whole run, refusal included, into a Read value for the table test and the cap test. The
// streaming test drives the reader directly, because it has to look at it between feeds.
HttpLimits smallLimits() {
  HttpLimits limits;
  limits.maxHeadBytes = 256;
  limits.maxChunkLineBytes = 16;
  limits.maxTrailerBytes = 64;
  limits.maxBodyBytes = 32;
  return limits;
}

// A refusal skips the assignments of the first three fields, so they keep their defaults. The kind
// means something only when failure is not empty, since it starts as transport even for a run that
// succeeds.
struct Read {
  bool complete = false;
  int status = 0;
  std::string body;
  std::string failure;  // "" or the HttpsFailure's text
  HttpsFailureKind kind = HttpsFailureKind::transport;
};

// Each call uses a fresh reader. With closeAfter the end of the connection is reported through
// finish(), which completes a body without a length and refuses one that is cut short. Only
// HttpsFailure becomes a result; another exception type escapes and fails the test.
Read readAll(const std::string& wire, bool closeAfter, bool byteByByte) {
  HttpResponseReader reader(smallLimits());
  Read out;
  try {
    if (byteByByte) {
      // The view points at the loop variable, so its byte must be consumed before feed() returns.
      for (char c : wire) reader.feed(std::string_view(&c, 1));
    } else {
      reader.feed(wire);
    }
    if (closeAfter) reader.finish();
    out.complete = reader.complete();
    out.status = reader.status();
    out.body = reader.body();
  } catch (const HttpsFailure& e) {
    out.failure = e.what();
    out.kind = e.kind();
  }
  return out;
}

// One response with its expected end. An empty failure means that status and body are compared;
// otherwise only the refusal text is.
struct Case {
  const char* name;
  std::string wire;
  bool closeAfter;
  int status;           // when it completes
  std::string body;     // when it completes
  std::string failure;  // or the refusal
};

TEST(HttpResponseReader, FramesAndRefusesResponses) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // Bytes after the end of a message, such as EXTRA, must not reach the body. The chunk-line case
  // counts its line ending: 2 + 13 + 2 = 17 bytes against a cap of 16. The trailer case sends 65
  // bytes with no line break, so the cap must hold before a line is complete. The h2 case needs an
  // explicit length because its bytes include NULs.
  const Case cases[] = {
      {"length", ok + "Content-Length: 5\r\n\r\nhelloEXTRA", false, 200, "hello", ""},
      {"length zero", ok + "Content-Length: 0\r\n\r\n", false, 200, "", ""},
      {"bare LF lines", "HTTP/1.0 200 OK\nContent-Length: 2\n\nhi", false, 200, "hi", ""},
      {"no reason phrase", "HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", false, 404, "", ""},
      {"identical lengths", ok + "Content-Length: 2\r\ncontent-length: 2, 2\r\n\r\nhi", false, 200,
       "hi", ""},
      {"until close", ok + "\r\nto the end", true, 200, "to the end", ""},
      {"chunked",
       ok + "Transfer-Encoding: Chunked\r\n\r\n5;ext=1\r\nhello\r\n1 \r\n!\r\n0\r\n"
            "Trailer: x\r\n\r\nEXTRA",
       false, 200, "hello!", ""},
      {"interim heads",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: x\r\n\r\n" + ok +
           "Content-Length: 1\r\n\r\nz",
       false, 200, "z", ""},
      {"no body for 304", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", false, 304, "",
       ""},
      {"identity coding", ok + "Content-Encoding: identity\r\nContent-Length: 1\r\n\r\nz", false,
       200, "z", ""},
      {"body at its cap", ok + "Content-Length: 32\r\n\r\n" + std::string(32, 'b'), false, 200,
       std::string(32, 'b'), ""},

      {"not HTTP/1", "HTTP/2 200\r\n\r\n", false, 0, "",
       "the response does not start with an HTTP/1.1 status line"},
      {"h2 frames", std::string("\0\0\0\4\0\0\0\0\0\n", 10), false, 0, "",
       "the response head holds a stray control character"},
      {"status not a number", "HTTP/1.1 2x0 OK\r\n\r\n", false, 0, "",
       "the response status is not a number"},
      {"switching protocols", "HTTP/1.1 101 Switching\r\n\r\n", false, 0, "",
       "the server switched protocols unasked"},
      {"folded header", ok + "X-A: 1\r\n  folded\r\n\r\n", false, 0, "",
       "the response folds a header line"},
      {"space before colon", ok + "X-A : 1\r\n\r\n", false, 0, "",
       "the response has a malformed header line"},
      {"bare CR", ok + "X-A: 1\r2\r\n\r\n", false, 0, "",
       "the response head holds a stray control character"},
      {"conflicting lengths", ok + "Content-Length: 5\r\nContent-Length: 9\r\n\r\n", false, 0, "",
       "the response has conflicting Content-Length values"},
      {"conflicting list", ok + "Content-Length: 5, 6\r\n\r\n", false, 0, "",
       "the response has conflicting Content-Length values"},
      {"signed length", ok + "Content-Length: +5\r\n\r\n", false, 0, "",
       "the response has an invalid Content-Length"},
      {"length and chunked", ok + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", false,
       0, "", "the response has both Transfer-Encoding and Content-Length"},
      {"gzip transfer coding", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n", false, 0, "",
       "the response uses the transfer coding gzip, chunked"},
      {"gzip body", ok + "Content-Encoding: gzip\r\nContent-Length: 2\r\n\r\n\x1f\x8b", false, 0,
       "", "the response body is encoded (gzip), which was not asked for"},
      {"bad chunk size", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", false, 0, "",
       "the response has an invalid chunk size"},
      {"empty chunk size", ok + "Transfer-Encoding: chunked\r\n\r\n\r\n", false, 0, "",
       "the response has an invalid chunk size"},
      {"chunk overruns", ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n", false, 0, "",
       "a chunk does not end where its size says"},
      {"chunk line at cap + 1",
       ok + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(13, 'e') + "\r\n", false, 0, "",
       "a chunk-size line is longer than 16 bytes"},
      {"endless trailers", ok + "Transfer-Encoding: chunked\r\n\r\n0\r\n" + std::string(65, 'T'),
       false, 0, "", "the response trailers are longer than 64 bytes"},
      {"truncated length body", ok + "Content-Length: 5\r\n\r\nhel", true, 0, "",
       "the connection closed before the response body was complete"},
      {"truncated chunked body", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", true, 0,
       "", "the connection closed before the response body was complete"},
      {"truncated head", ok + "X-A: 1\r\n", true, 0, "",
       "the connection closed before the response head was complete"},
      {"endless status line", "HTTP/1.1 200 " + std::string(300, 'A'), false, 0, "",
       "the response head is longer than 256 bytes"},
      {"header stream",
       [] {
         std::string s = "HTTP/1.1 200 OK\r\n";
         // No line is long by itself; the sum has to trip the cap. The status line is 17 bytes and
         // each header 8, so the thirtieth header brings the head to 257.
         for (int i = 0; i < 60; ++i) s += "X-A: b\r\n";
         return s;
       }(),
       false, 0, "", "the response head is longer than 256 bytes"},
  };
  for (const Case& c : cases) {
    for (bool byteByByte : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (byteByByte ? " (byte by byte)" : ""));
      const Read r = readAll(c.wire, c.closeAfter, byteByByte);
      EXPECT_EQ(r.failure, c.failure);
      // A refused response has no status or body to compare; the loop goes on with the other way
      // of feeding.
      if (!c.failure.empty()) continue;
      EXPECT_TRUE(r.complete);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
    }
  }
}

TEST(HttpResponseReader, CapsHoldAtTheirExactLimits) {
  // A head of exactly the cap is read; one byte more is refused.
  const std::string start = "HTTP/1.1 200 OK\r\nX-Pad: ";
  const std::string end = "\r\nContent-Length: 0\r\n\r\n";
  // The cap covers the whole head with its closing blank line: 24 bytes of start, 209 of padding
  // and 23 of end make 256.
  const std::string exact = start + std::string(256 - start.size() - end.size(), 'p') + end;
  ASSERT_EQ(exact.size(), 256u);
  EXPECT_TRUE(readAll(exact, false, false).complete);
  const std::string over = start + std::string(257 - start.size() - end.size(), 'p') + end;
  EXPECT_EQ(readAll(over, false, false).failure, "the response head is longer than 256 bytes");

  // The interim heads count against the same cap.
  std::string interim;
  // Each interim head is 25 bytes, so ten fit in 256 and the eleventh passes it. The final head
  // alone would be accepted, as shown above.
  for (int i = 0; i < 12; ++i) interim += "HTTP/1.1 100 Continue\r\n\r\n";
  EXPECT_EQ(readAll(interim + exact, false, false).failure,
            "the response head is longer than 256 bytes");

  // The body cap, however the body is framed, as its own kind.
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // An announced length is refused before any body byte arrives, and one too large for 64 bits
  // counts as too long, not as invalid. In the first chunked response, hex 20 is 32 bytes and
  // fills the cap, so the next chunk is refused on its size line alone.
  for (const std::string& wire : {
           ok + "Content-Length: 33\r\n\r\n",
           ok + "Content-Length: 99999999999999999999\r\n\r\n",
           ok + "\r\n" + std::string(33, 'b'),
           ok + "Transfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'b') + "\r\n1\r\n",
           ok + "Transfer-Encoding: chunked\r\n\r\nfffffff\r\n",
       }) {
    SCOPED_TRACE(wire.substr(0, 60));
    const Read r = readAll(wire, false, false);
    EXPECT_EQ(r.kind, HttpsFailureKind::bodyTooLong);
    EXPECT_EQ(r.failure, "the response body is longer than 32 bytes");
  }
}

TEST(HttpResponseReaderTest, AStreamingReaderShowsTheHeadBeforeTheBodyCounts) {
  // A wrong status with an over-long announced body is still seen as a status; the length is
  // refused only when the body is asked for, and a taken body still counts against the cap.
  HttpResponseReader refused(smallLimits());
  refused.setStreaming(true);
  // Without streaming, feed() itself refuses an announced length over the cap, as the test above
  // shows. Here 1000 against 32 must pass feed(), so that the caller can look at the status first.
  refused.feed("HTTP/1.1 404 Not Found\r\nContent-Length: 1000\r\n\r\nabc");
  EXPECT_TRUE(refused.headComplete());
  EXPECT_EQ(refused.status(), 404);
  // The three body bytes that came along with the head are not offered as body yet.
  EXPECT_FALSE(refused.hasBody());
  EXPECT_THROW(refused.checkAnnouncedLength(), HttpsFailure);

  HttpResponseReader taken(smallLimits());
  taken.setStreaming(true);
  taken.feed("HTTP/1.1 200 OK\r\n\r\n" + std::string(20, 'a'));
  EXPECT_FALSE(taken.hasBody());
  // No length was announced, so this must not throw.
  taken.checkAnnouncedLength();
  // An empty feed adds no bytes but lets the reader move on to the 20 it already holds, which
  // takeBody() then returns.
  taken.feed({});
  EXPECT_EQ(taken.takeBody(), std::string(20, 'a'));
  try {
    // Taking the body must not reset the count: 20 taken bytes plus these 13 make 33, one over the
    // cap, although 13 alone would fit.
    taken.feed(std::string(13, 'b'));
    ADD_FAILURE() << "33 bytes passed a cap of 32";
  } catch (const HttpsFailure& e) {
    EXPECT_EQ(e.kind(), HttpsFailureKind::bodyTooLong);
  }
}

}  // namespace
}  // namespace karvo
