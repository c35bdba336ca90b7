/*
 * Checks the tracker that follows both directions of an HTTP connection and tells which side it is
 * waiting for. Tables pair raw bytes with the expected result, and a shared helper feeds them to a
 * new tracker twice, once as a block and once byte by byte. The first table looks at the request
 * side alone, the second at requests and answers together. Where the end of a message cannot be
 * determined, the tracker must turn opaque and stay so, rather than guess.
 */
#include "ext/httpproxy.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// These pieces must stay above the tables built from them, because objects of one file are
// initialised from top to bottom.
const std::string GET = "GET / HTTP/1.1\r\nHost: cam\r\n\r\n";
const std::string POST_HEAD = "POST /cgi-bin/cfgupload HTTP/1.1\r\nHost: cam\r\n";
// The head is complete with its empty line, so what a case appends is already chunk data.
const std::string CHUNKED = POST_HEAD + "Transfer-Encoding: chunked\r\n\r\n";
const std::string OK_2 = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

struct RequestCase {
    const char *pszName;
    std::string strInput;
    // State of the request side once the input is used up: idle between messages, inside a head or
    // a body, or opaque.
    int nState;
    // Counts requests that are complete with their body; one still under way is not included.
    unsigned int nRequests;
};

// Equal repeated lengths are accepted, differing ones are not, as they would put the end of the
// body in two places. The 20-digit length does not fit 64 bits. Chunk sizes are hexadecimal, so
// "A" announces ten bytes, and "0" ends the body only after the trailers and an empty line.
const RequestCase REQUESTS[] = {
    {"a complete GET", GET, HTTP_TRACK_IDLE, 1},
    {"a head under way", "GET / HTTP/1.1\r\nHost: cam\r\n", HTTP_TRACK_HEAD, 0},
    {"line ends before a request", "\r\n\r\n" + GET, HTTP_TRACK_IDLE, 1},
    {"bare LF line ends", "GET / HTTP/1.0\nHost: cam\n\n", HTTP_TRACK_IDLE, 1},
    {"two pipelined requests", GET + GET, HTTP_TRACK_IDLE, 2},
    {"a request and the next head", GET + "GET /x", HTTP_TRACK_HEAD, 1},
    {"a body under way", POST_HEAD + "Content-Length: 5\r\n\r\nab", HTTP_TRACK_BODY, 0},
    {"a complete body", POST_HEAD + "Content-Length: 5\r\n\r\nabcde", HTTP_TRACK_IDLE, 1},
    {"a body and the next request", POST_HEAD + "Content-Length: 2\r\n\r\nab" + GET, HTTP_TRACK_IDLE, 2},
    {"the length name in any case", POST_HEAD + "content-LENGTH:3\r\n\r\nabc", HTTP_TRACK_IDLE, 1},
    {"a length of 0", POST_HEAD + "Content-Length: 0\r\n\r\n", HTTP_TRACK_IDLE, 1},
    {"the same length twice", POST_HEAD + "Content-Length: 2\r\nContent-Length: 2\r\n\r\na", HTTP_TRACK_BODY, 0},
    {"two lengths", POST_HEAD + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n", HTTP_TRACK_OPAQUE, 0},
    {"a length that is no number", POST_HEAD + "Content-Length: 12x\r\n\r\n", HTTP_TRACK_OPAQUE, 0},
    {"an empty length", POST_HEAD + "Content-Length:\r\n\r\n", HTTP_TRACK_OPAQUE, 0},
    {"a length beyond any upload", POST_HEAD + "Content-Length: 99999999999999999999\r\n\r\n", HTTP_TRACK_OPAQUE, 0},
    {"a length on a cut line", POST_HEAD + "Content-Length:" + std::string(60, ' ') + "5\r\n\r\n",
     HTTP_TRACK_OPAQUE, 0},
    {"a long line of another header", POST_HEAD + "X-Pad: " + std::string(500, 'p') + "\r\n\r\n",
     HTTP_TRACK_IDLE, 1},
    {"chunks", CHUNKED + "5\r\nhello\r\n0\r\n\r\n", HTTP_TRACK_IDLE, 1},
    {"chunk extensions and trailers", CHUNKED + "3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n",
     HTTP_TRACK_IDLE, 1},
    {"a chunk under way", CHUNKED + "5\r\nhel", HTTP_TRACK_BODY, 0},
    {"the last chunk without its empty line", CHUNKED + "0\r\n", HTTP_TRACK_BODY, 0},
    {"chunks and the next request", CHUNKED + "1\r\nx\r\n0\r\n\r\n" + GET, HTTP_TRACK_IDLE, 2},
    {"chunked after another coding", POST_HEAD + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
     HTTP_TRACK_IDLE, 1},
    {"chunked wins over a length", POST_HEAD + "Content-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     HTTP_TRACK_IDLE, 1},
    {"a coding that ends nowhere", POST_HEAD + "Transfer-Encoding: gzip\r\n\r\n", HTTP_TRACK_OPAQUE, 0},
    {"a chunk size that is no number", CHUNKED + "zz\r\n", HTTP_TRACK_OPAQUE, 0},
    {"a chunk size line without digits", CHUNKED + "\r\n", HTTP_TRACK_OPAQUE, 0},
    {"chunk data without its line end", CHUNKED + "1\r\nxy", HTTP_TRACK_OPAQUE, 0},
    {"a chunk beyond any upload", CHUNKED + "fffffffffffffff\r\n", HTTP_TRACK_OPAQUE, 0},
};

// Feeds whole, then byte by byte (a relay reads whatever arrives).
template <typename Check> void BothWays(const std::string &strClient, const std::string &strServer, Check check)
{
    HttpExchange whole;
    HttpExchangeInit(&whole);
    // The client's bytes go in first, so the requests are known by the time their answers arrive.
    HttpExchangeClient(&whole, strClient.data(), strClient.size());
    HttpExchangeServer(&whole, strServer.data(), strServer.size());
    check(whole, "whole");
    // A second tracker starts from nothing, and single bytes split the input at every place, even
    // between CR and LF. The result must not depend on where a read happened to end.
    HttpExchange bytes;
    HttpExchangeInit(&bytes);
    for (char c : strClient)
        HttpExchangeClient(&bytes, &c, 1);
    for (char c : strServer)
        HttpExchangeServer(&bytes, &c, 1);
    check(bytes, "byte by byte");
}

TEST(HttpExchange, FollowsRequests)
{
    for (const RequestCase &c : REQUESTS) {
        // With no server bytes, only the request side can have moved.
        BothWays(c.strInput, "", [&](const HttpExchange &x, const char *pszHow) {
            EXPECT_EQ(c.nState, x.req.nState) << c.pszName << " " << pszHow;
            EXPECT_EQ(c.nRequests, x.req.nMessages) << c.pszName << " " << pszHow;
        });
    }
}

struct WaitCase {
    const char *pszName;
    std::string strClient, strServer;
    // Whom the connection waits for after both texts were fed.
    int nWait;
};

// An answer is matched to its request: after HEAD a length of 40 brings no body, but the GET
// behind it still waits for its 2 bytes. An interim 100 does not count as the answer. An answer
// without a length, or a switch of protocol, leaves no end to find and gives the unknown result.
const WaitCase WAITS[] = {
    {"nothing yet", "", "", HTTP_WAIT_IDLE},
    {"a head under way", "GET / HTTP/1.1\r\n", "", HTTP_WAIT_CLIENT_HEAD},
    {"a body under way", POST_HEAD + "Content-Length: 9\r\n\r\nab", "", HTTP_WAIT_CLIENT_BODY},
    {"a request without its answer", GET, "", HTTP_WAIT_SERVER},
    {"an answer under way", GET, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", HTTP_WAIT_SERVER},
    {"an answer head under way", GET, "HTTP/1.1 200 OK\r\n", HTTP_WAIT_SERVER},
    {"answered: idle", GET, OK_2, HTTP_WAIT_IDLE},
    {"a chunked answer", GET, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
     HTTP_WAIT_IDLE},
    {"two requests, one answer", GET + GET, OK_2, HTTP_WAIT_SERVER},
    {"two requests, two answers", GET + GET, OK_2 + OK_2, HTTP_WAIT_IDLE},
    {"an interim answer first", GET, "HTTP/1.1 100 Continue\r\n\r\n", HTTP_WAIT_SERVER},
    {"an interim answer, then the answer", GET, "HTTP/1.1 100 Continue\r\n\r\n" + OK_2, HTTP_WAIT_IDLE},
    {"204 without a body", GET, "HTTP/1.1 204 No Content\r\n\r\n", HTTP_WAIT_IDLE},
    {"304 with a length but no body", GET, "HTTP/1.1 304 Not Modified\r\nContent-Length: 40\r\n\r\n",
     HTTP_WAIT_IDLE},
    {"the answer to HEAD has no body", "HEAD / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n",
     HTTP_WAIT_IDLE},
    {"GET after HEAD", "HEAD / HTTP/1.1\r\n\r\n" + GET,
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", HTTP_WAIT_SERVER},
    {"an answer that ends with the connection", GET, "HTTP/1.0 200 OK\r\n\r\nbytes", HTTP_WAIT_UNKNOWN},
    {"a switched protocol", GET, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", HTTP_WAIT_UNKNOWN},
    {"no HTTP answer", GET, "RTSP/1.0 200 OK\r\n\r\n", HTTP_WAIT_UNKNOWN},
    {"an early answer to a body under way", POST_HEAD + "Content-Length: 9\r\n\r\nab",
     "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n", HTTP_WAIT_CLIENT_BODY},
    {"the client ahead by too many requests", [] {
         // One request more than HTTP_TRACK_PIPELINE without an answer, the smallest number that
         // goes beyond the limit.
         std::string s;
         for (int i = 0; i <= HTTP_TRACK_PIPELINE; i++)
             s += GET;
         return s;
     }(), "", HTTP_WAIT_UNKNOWN},
};

TEST(HttpExchange, TellsWhoTheConnectionWaitsFor)
{
    for (const WaitCase &c : WAITS) {
        BothWays(c.strClient, c.strServer, [&](const HttpExchange &x, const char *pszHow) {
            EXPECT_EQ(c.nWait, HttpExchangeWaits(&x)) << c.pszName << " " << pszHow;
        });
    }
}

TEST(HttpExchange, OpaqueStaysOpaque)
{
    HttpExchange x;
    HttpExchangeInit(&x);
    // The last coding is not chunked and there is no length, so the end of this body cannot be
    // found.
    const std::string strBad = POST_HEAD + "Transfer-Encoding: gzip\r\n\r\n";
    HttpExchangeClient(&x, strBad.data(), strBad.size());
    // A well-formed request follows, but it could just as well be part of the body, so it must
    // neither be counted nor bring the tracker back.
    HttpExchangeClient(&x, GET.data(), GET.size());
    EXPECT_EQ(HTTP_TRACK_OPAQUE, x.req.nState);
    EXPECT_EQ(0u, x.req.nMessages);
    EXPECT_EQ(HTTP_WAIT_UNKNOWN, HttpExchangeWaits(&x));
}

} // namespace
