/*
 * Checks login and access control end to end: each test writes an accounts configuration, builds
 * an Auth object from it, sends it Authorization headers and compares result, user level, user
 * name and reply line with a table. The configuration root is shared by the whole program, so the
 * fixture rewrites it before each of its tests. Check1 carries most requests and works on a copy
 * of the session state, which lets one challenged session be replayed against many headers.
 * Expected Digest values come from a Python child process, so the code under test is not compared
 * with its own MD5. The last two tests cover secret comparison and token parsing and need no
 * configuration.
 */
#include "auth/base64.h"
#include "server/auth.h"

#include <gtest/gtest.h>

#include "cfg_root.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// Built before main runs and shared by all tests; whatever one test writes or removes under it is
// still so when the next one starts.
CfgRoot g_setup("rivo-auth");
// Default request uri. Its last part is ch1-s1, the same name Check1 passes as the default
// program, so uri and program agree unless a case changes one of them.
const char *const kUri = "rtsp://127.0.0.1:8554/ch1-s1";

// NumUsers says 1, but slots 1 and 9 hold live accounts too; slot 2 is deleted.
const char *const kAccounts = "[SERVER]\nAuthType=1\n"
                              "[USERS]\nSuperUser=admin\nSuperPwd=s3cret\nNumUsers=1\n"
                              "UserName0=op\nUserPwd0=oppw\nUserLevel0=1\n"
                              "UserName1=viewer\nUserPwd1=vpw\n"
                              "UserName2=gone\nUserPwd2=gonepw\nUserLevel2=3\n"
                              "UserName3=odd\nUserPwd3=oddpw\nUserLevel3=abc\n"
                              "UserName9=last\nUserPwd9=lastpw\nUserLevel9=2\n"
                              "[USERCTRL]\nUserDevList0=ch1-s1,ch3-s1\nUserDevList1=ch2-s1\n"
                              "UserDevList9=ch1-s10\n";

void PutCfg(const std::string &strText) { g_setup.PutCfg(strText); }

std::string Basic(const std::string &strCred)
{
    // The size is passed explicitly so that a NUL inside the credentials is encoded too; the
    // "admin\0x:s3cret" case depends on all 14 bytes getting through.
    return "Basic " + Base64EncodeString(strCred.data(), strCred.size());
}

// Digest responses from an independent MD5: python's hashlib, one line per
// request "user realm password method uri nonce".
std::vector<std::string> PyDigests(const std::vector<std::vector<std::string>> &aReq)
{
    // Takes six arguments per request and prints
    // MD5(MD5(user:realm:password):nonce:MD5(method:uri)), the Digest form without qop. The
    // arguments must keep the order of the comment above, because the script unpacks them by
    // position.
    static const char kScript[] =
        "import hashlib,sys\n"
        "h=lambda s: hashlib.md5(s.encode()).hexdigest()\n"
        "a=sys.argv[1:]\n"
        "for i in range(0,len(a),6):\n"
        "  u,r,p,m,uri,n=a[i:i+6]\n"
        "  print(h(h(u+':'+r+':'+p)+':'+n+':'+h(m+':'+uri)))\n";
    // execv does not search PATH, so the interpreter is named by its full path. With -c, Python
    // sees "-c" as sys.argv[0], hence the script reads requests from index 1.
    std::vector<std::string> args = {"/usr/bin/python3", "-c", kScript};
    for (const auto &r : aReq)
        args.insert(args.end(), r.begin(), r.end());
    // These pointers lead into the strings of args, so args must not grow or change from here
    // until the child has called execv.
    std::vector<char *> argv;
    for (auto &s : args)
        argv.push_back(&s[0]);
    // execv finds the end of the argument list by this null pointer.
    argv.push_back(nullptr);
    int fd[2];
    // An empty result is how failure is reported; the caller notices it because the number of
    // lines differs from the number of requests.
    if (pipe(fd) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        // The pipe becomes standard output, after which both original descriptors are superfluous
        // in the child.
        dup2(fd[1], 1);
        close(fd[0]);
        close(fd[1]);
        execv(argv[0], argv.data());
        // Reached only if execv failed. _exit leaves without running the exit handlers or flushing
        // the stdio buffers inherited from the test process.
        _exit(127);
    }
    // The parent has to drop its own write end, otherwise read would never report end of file and
    // the loop below would hang.
    close(fd[1]);
    std::string strOut;
    char buf[512];
    ssize_t n;
    // Output is drained before waitpid: a child blocked on a full pipe could not exit, and the
    // parent would wait for it forever.
    while ((n = read(fd[0], buf, sizeof buf)) > 0)
        strOut.append(buf, (size_t)n);
    close(fd[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    std::vector<std::string> aOut;
    size_t p = 0, q;
    // Only lines ended by a newline count. If Python could not be started there are none, and the
    // result is empty.
    while ((q = strOut.find('\n', p)) != std::string::npos) {
        aOut.push_back(strOut.substr(p, q - p));
        p = q + 1;
    }
    return aOut;
}

// Values are quoted but not escaped, and only the five basic fields are written. Tests append qop,
// algorithm or repeated fields to the end of the returned text.
std::string DigestHeader(const std::string &strUser, const std::string &strRealm,
                         const std::string &strNonce, const std::string &strUri,
                         const std::string &strResponse)
{
    return "Digest username=\"" + strUser + "\", realm=\"" + strRealm + "\", nonce=\"" +
           strNonce + "\", uri=\"" + strUri + "\", response=\"" + strResponse + "\"";
}

// What one request left behind: the result code, the session state after the call, and the reply
// line as a string that outlives the local buffer.
struct Check {
    int nResult;
    AuthState st;
    std::string strLine;
};

// Sends one DESCRIBE request. Without pStart it acts as a new session; with pStart it continues
// that session, but on a copy, so the caller's state stays as it was and can be reused for the
// next case.
Check Check1(const Auth *pAuth, const char *pszAuthorization, const char *pszProgram = "ch1-s1",
          const char *pszUsersText = nullptr, const AuthState *pStart = nullptr,
          const char *pszUri = kUri)
{
    Check c;
    if (pStart)
        c.st = *pStart;
    else
        AuthStateInit(&c.st);
    // Zeroed first, so that a field not set below is null rather than garbage.
    AuthRequest req = {};
    req.pszMethod = "DESCRIBE";
    req.pszUri = pszUri;
    req.pszAuthorization = pszAuthorization;
    req.pszProgram = pszProgram;
    req.pszUsersText = pszUsersText;
    char szLine[AUTH_CHALLENGE_SIZE];
    c.nResult = AuthCheckRequest(pAuth, &req, &c.st, szLine, sizeof szLine);
    // Copied whatever the result is, so AuthCheckRequest has to leave a terminated text in szLine
    // on refusal and success as well as on a challenge.
    c.strLine = szLine;
    return c;
}

// Ties an Auth object to a scope, so a failed ASSERT that returns early still releases it. It owns
// p: a copy would release the same pointer twice, so keep it as a local and do not pass it by
// value.
struct AuthObj {
    Auth *p;
    AuthObj(int nKind, int nOptions) : p(AuthCreate(nKind, "RIVO", kCfg, nOptions, nullptr)) {}
    ~AuthObj() { AuthRelease(p); }
};

// Restores the full account table before each test, because some tests overwrite the configuration
// or delete it.
class AuthTest : public ::testing::Test {
protected:
    void SetUp() override { PutCfg(kAccounts); }
};

TEST_F(AuthTest, BasicTable)
{
    AuthObj a(AUTH_KIND_BASIC, 0);
    ASSERT_NE(a.p, nullptr);
    // A bad Basic answer is refused, while another scheme, or a word that merely begins with
    // Basic, gets a new challenge. The viewer has no UserLevel1 line and comes out as level 2,
    // whereas the unreadable level "abc" gives no access. The second case cuts the six characters
    // of "Basic " and puts a lower-case scheme there instead. The 196 letters A decode to 147 zero
    // bytes.
    struct Case {
        std::string strAuth;
        int nResult;
        int nLevel;
        const char *pszUser;
    } aCases[] = {
        {Basic("admin:s3cret"), AUTH_PASS, 0, "admin"},
        {"basic " + Basic("admin:s3cret").substr(6), AUTH_PASS, 0, "admin"},
        {Basic("op:oppw"), AUTH_PASS, 1, "op"},
        {Basic("viewer:vpw"), AUTH_PASS, 2, "viewer"},    // slot 1, above NumUsers
        {Basic("last:lastpw"), AUTH_PASS, 2, "last"},     // slot 9
        {Basic("admin:s3cre"), AUTH_REFUSED, 3, ""},
        {Basic("admin:s3cret!"), AUTH_REFUSED, 3, ""},
        {Basic("nobody:x"), AUTH_REFUSED, 3, ""},
        {Basic("gone:gonepw"), AUTH_REFUSED, 3, ""},      // level 3: deleted
        {Basic("odd:oddpw"), AUTH_REFUSED, 3, ""},        // level that is no number
        {Basic(":"), AUTH_REFUSED, 3, ""},
        {Basic("adminnocolon"), AUTH_REFUSED, 3, ""},
        {Basic(std::string("admin\0x:s3cret", 14)), AUTH_REFUSED, 3, ""},
        {Basic(std::string(64, 'u') + ":p"), AUTH_REFUSED, 3, ""},
        {"Basic " + std::string(196, 'A'), AUTH_REFUSED, 3, ""},
        {"Basic ", AUTH_REFUSED, 3, ""},
        {"Basic !!!!", AUTH_REFUSED, 3, ""},
        {Basic("admin:s3cret") + " extra", AUTH_REFUSED, 3, ""},
        {"Digest username=\"admin\"", AUTH_CHALLENGE, 3, ""},
        {"Basicx", AUTH_CHALLENGE, 3, ""},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.strAuth);
        Check r = Check1(a.p, c.strAuth.c_str());
        EXPECT_EQ(r.nResult, c.nResult);
        EXPECT_EQ(r.st.nUserLevel, c.nLevel);
        // A refusal or challenge must leave the session unauthenticated with level 3 and no name,
        // not just return another code.
        EXPECT_EQ(r.st.bAuthed, c.nResult == AUTH_PASS ? 1 : 0);
        EXPECT_STREQ(r.st.szUserName, c.pszUser);
    }
    // No Authorization header at all: the client is asked for one, and the reply line must match
    // to the last byte, line end included.
    Check r = Check1(a.p, nullptr);
    EXPECT_EQ(r.nResult, AUTH_CHALLENGE);
    EXPECT_EQ(r.strLine, "WWW-Authenticate: Basic realm=\"RIVO\"\r\n");
}

TEST_F(AuthTest, EmptySuperUserNeverLogsIn)
{
    PutCfg("[USERS]\nSuperUser=\nSuperPwd=\nUserName0=op\nUserPwd0=oppw\n");
    AuthObj a(AUTH_KIND_BASIC, 0);
    // The credentials ":" are an empty name and an empty password. Compared as plain texts they
    // would equal the empty SuperUser and SuperPwd and give level 0.
    EXPECT_EQ(Check1(a.p, Basic(":").c_str()).nResult, AUTH_REFUSED);
    PutCfg("[USERS]\nSuperUser=admin\nSuperPwd=\n");
    // A named super user with an empty password is refused as well, even though both texts match.
    EXPECT_EQ(Check1(a.p, Basic("admin:").c_str()).nResult, AUTH_REFUSED);
    // A missing file is "no account", not an error.
    unlink((g_setup.strRoot + kCfg).c_str());
    EXPECT_EQ(Check1(a.p, Basic("admin:s3cret").c_str()).nResult, AUTH_REFUSED);
}

TEST_F(AuthTest, DigestTable)
{
    AuthObj a(AUTH_KIND_DIGEST, 0);
    ASSERT_NE(a.p, nullptr);
    // Challenge: a fresh random nonce per session, kept for that session.
    Check c1 = Check1(a.p, nullptr), c2 = Check1(a.p, nullptr);
    ASSERT_EQ(c1.nResult, AUTH_CHALLENGE);
    ASSERT_EQ(strlen(c1.st.szNonce), 32u);
    EXPECT_EQ(strspn(c1.st.szNonce, "0123456789abcdef"), 32u);
    EXPECT_EQ(c1.strLine, "WWW-Authenticate: Digest realm=\"RIVO\", nonce=\"" +
                              std::string(c1.st.szNonce) + "\"\r\n");
    // c1 and c2 began as separate sessions. The next check passes c1's state back in and expects
    // the same line, so a repeated challenge does not replace the nonce.
    EXPECT_STRNE(c1.st.szNonce, c2.st.szNonce);
    EXPECT_EQ(Check1(a.p, nullptr, "ch1-s1", nullptr, &c1.st).strLine, c1.strLine);

    const std::string n1 = c1.st.szNonce, n2 = c2.st.szNonce;
    const std::string strOther = "rtsp://127.0.0.1:8554/ch2-s1";
    // 22 characters of prefix and 240 of x make 262. The case below uses it as request uri too, so
    // the refusal cannot come from the two uris being different.
    const std::string strLongUri = "rtsp://127.0.0.1:8554/" + std::string(240, 'x');
    // strNonceSigned goes into the hash and strNonceSent into the header; strUri is the header's
    // uri and strReqUri the request's. Signing and sending n2 gives a consistent answer to a nonce
    // this session never issued, while signing n2 and sending n1 gives a wrong hash. In the
    // escaped case %2D stands for the hyphen, so the uris agree once decoded, though the hash
    // covers the escaped text.
    struct Case {
        const char *pszName;
        std::string strUser, strRealm, strPwd, strUri, strNonceSigned, strNonceSent;
        std::string strReqUri;
        int nResult, nLevel;
    } aCases[] = {
        {"super ok", "admin", "RIVO", "s3cret", kUri, n1, n1, kUri, AUTH_PASS, 0},
        {"operator ok", "op", "RIVO", "oppw", kUri, n1, n1, kUri, AUTH_PASS, 1},
        {"escaped uri", "op", "RIVO", "oppw", "rtsp://127.0.0.1:8554/ch1%2Ds1", n1, n1, kUri,
         AUTH_PASS, 1},
        {"wrong password", "admin", "RIVO", "nope", kUri, n1, n1, kUri, AUTH_REFUSED, 3},
        {"unknown user", "who", "RIVO", "", kUri, n1, n1, kUri, AUTH_REFUSED, 3},
        {"deleted user", "gone", "RIVO", "gonepw", kUri, n1, n1, kUri, AUTH_REFUSED, 3},
        {"other session's nonce", "admin", "RIVO", "s3cret", kUri, n2, n2, kUri, AUTH_REFUSED, 3},
        {"forged nonce", "admin", "RIVO", "s3cret", kUri, std::string(32, 'a'),
         std::string(32, 'a'), kUri, AUTH_REFUSED, 3},
        {"signed one nonce, sent another", "admin", "RIVO", "s3cret", kUri, n2, n1, kUri,
         AUTH_REFUSED, 3},
        {"realm in other case", "admin", "rivo", "s3cret", kUri, n1, n1, kUri, AUTH_REFUSED, 3},
        {"uri of another program", "op", "RIVO", "oppw", strOther, n1, n1, kUri, AUTH_REFUSED, 3},
        {"long user", std::string(64, 'u'), "RIVO", "x", kUri, n1, n1, kUri, AUTH_REFUSED, 3},
        {"long realm", "admin", std::string(32, 'R'), "s3cret", kUri, n1, n1, kUri, AUTH_REFUSED,
         3},
        {"long uri", "admin", "RIVO", "s3cret", strLongUri, n1, n1, strLongUri, AUTH_REFUSED, 3},
    };
    std::vector<std::vector<std::string>> aReq;
    for (const auto &c : aCases)
        aReq.push_back({c.strUser, c.strRealm, c.strPwd, "DESCRIBE", c.strUri, c.strNonceSigned});
    // One child process answers the whole table. Requests are built in table order, so aResp[i]
    // belongs to aCases[i].
    std::vector<std::string> aResp = PyDigests(aReq);
    // FAIL returns from the test here, before the loop could index past a short answer list.
    if (aResp.size() != aReq.size())
        FAIL() << "cannot run: /usr/bin/python3 with hashlib is needed";
    for (size_t i = 0; i < sizeof aCases / sizeof aCases[0]; ++i) {
        const Case &c = aCases[i];
        SCOPED_TRACE(c.pszName);
        std::string h = DigestHeader(c.strUser, c.strRealm, c.strNonceSent, c.strUri, aResp[i]);
        // Every case starts from c1's state, which holds n1, so an earlier pass or refusal cannot
        // influence a later case.
        Check r = Check1(a.p, h.c_str(), "ch1-s1", nullptr, &c1.st, c.strReqUri.c_str());
        EXPECT_EQ(r.nResult, c.nResult);
        EXPECT_EQ(r.st.nUserLevel, c.nLevel);
        EXPECT_EQ(r.st.bAuthed, c.nResult == AUTH_PASS ? 1 : 0);
        if (c.nResult == AUTH_PASS) {
            EXPECT_EQ(r.st.szUserName, c.strUser);
        }
    }

    // Malformed or incomplete answers are refused, not challenged again.
    std::string good = aResp[0];
    // In order: no response field, a response of 31 digits instead of 32, qop without nc and
    // cnonce, an unsupported algorithm, realm given twice, an unclosed quote that swallows the
    // next field, and no fields at all. All but the first two and last two carry the correct
    // response, so the added field alone must cause the refusal.
    const std::string aBad[] = {
        "Digest username=\"admin\", realm=\"RIVO\", nonce=\"" + n1 + "\", uri=\"" + kUri + "\"",
        DigestHeader("admin", "RIVO", n1, kUri, good.substr(1)),
        DigestHeader("admin", "RIVO", n1, kUri, good) + ", qop=auth",
        DigestHeader("admin", "RIVO", n1, kUri, good) + ", algorithm=SHA-256",
        DigestHeader("admin", "RIVO", n1, kUri, good) + ", realm=\"RIVO\"",
        "Digest username=\"admin, realm=\"RIVO\"",
        "Digest ",
    };
    for (const auto &h : aBad) {
        SCOPED_TRACE(h);
        EXPECT_EQ(Check1(a.p, h.c_str(), "ch1-s1", nullptr, &c1.st).nResult, AUTH_REFUSED);
    }
    // Unquoted values and MD5 named explicitly are fine.
    std::string strPlain = "Digest username=admin,realm=RIVO,nonce=" + n1 + ",uri=" + kUri +
                           ",response=" + good + ",algorithm=MD5";
    EXPECT_EQ(Check1(a.p, strPlain.c_str(), "ch1-s1", nullptr, &c1.st).nResult, AUTH_PASS);
    // A session that was never challenged has no nonce to answer.
    EXPECT_EQ(Check1(a.p, DigestHeader("admin", "RIVO", n1, kUri, good).c_str()).nResult,
              AUTH_REFUSED);
}

// qop=auth answers and the server's proof from python's hashlib, one line per
// request "user realm password method uri nonce nc cnonce": "response rspauth".
std::vector<std::string> PyMutual(const std::vector<std::vector<std::string>> &aReq)
{
    // Puts the requests into one flat list of values, eight for each, which is the step width of
    // the script's loop.
    std::vector<std::string> aOne;
    for (const auto &r : aReq)
        aOne.insert(aOne.end(), r.begin(), r.end());
    // Both hashes cover nonce, nc, cnonce and qop. The server's proof differs only in its last
    // part, which hashes ":uri" with an empty method, so a client's response cannot simply be sent
    // back as the proof. print separates the two with one space.
    static const char kScript[] =
        "import hashlib,sys\n"
        "h=lambda s: hashlib.md5(s.encode()).hexdigest()\n"
        "a=sys.argv[1:]\n"
        "for i in range(0,len(a),8):\n"
        "  u,r,p,m,uri,n,nc,cn=a[i:i+8]\n"
        "  ha1=h(u+':'+r+':'+p)\n"
        "  print(h(ha1+':'+n+':'+nc+':'+cn+':auth:'+h(m+':'+uri)),"
        " h(ha1+':'+n+':'+nc+':'+cn+':auth:'+h(':'+uri)))\n";
    std::vector<std::string> args = {"/usr/bin/python3", "-c", kScript};
    args.insert(args.end(), aOne.begin(), aOne.end());
    // As in PyDigests, the pointers lead into args, which must stay unchanged until execv.
    std::vector<char *> argv;
    for (auto &s : args)
        argv.push_back(&s[0]);
    argv.push_back(nullptr);
    int fd[2];
    if (pipe(fd) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd[1], 1);
        close(fd[0]);
        close(fd[1]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // Without this close the read loop would not see end of file. The loop in turn must finish
    // before waitpid, so that the child is never stuck on a full pipe.
    close(fd[1]);
    std::string strOut;
    char buf[512];
    ssize_t n;
    while ((n = read(fd[0], buf, sizeof buf)) > 0)
        strOut.append(buf, (size_t)n);
    close(fd[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    std::vector<std::string> aOut;
    size_t p = 0, q;
    while ((q = strOut.find('\n', p)) != std::string::npos) {
        aOut.push_back(strOut.substr(p, q - p));
        p = q + 1;
    }
    return aOut;
}

TEST_F(AuthTest, MutualDigestProvesBothSides)
{
    AuthObj a(AUTH_KIND_BASIC, 0); // whatever the viewers' kind, the request takes Digest
    ASSERT_NE(a.p, nullptr);
    // One more than the nonce length, for the terminating zero.
    char szNonce[AUTH_NONCE_LEN + 1], szNonce2[AUTH_NONCE_LEN + 1];
    ASSERT_EQ(AuthMakeNonce(szNonce), 1);
    ASSERT_EQ(AuthMakeNonce(szNonce2), 1);
    char szLine[AUTH_CHALLENGE_SIZE];
    ASSERT_NE(DigestMutualChallenge(a.p, szNonce, szLine, sizeof szLine), nullptr);
    EXPECT_EQ(std::string(szLine), "WWW-Authenticate: Digest realm=\"RIVO\", nonce=\"" + std::string(szNonce) +
                                       "\", qop=\"auth\", algorithm=MD5\r\n");
    // A nonce that is not of the full length yields no challenge line but null.
    EXPECT_EQ(DigestMutualChallenge(a.p, "short", szLine, sizeof szLine), nullptr);

    const std::string n1 = szNonce, n2 = szNonce2, kCfgUri = "rtsp://192.0.2.10:8554/ch1-s1";
    // nLevel is the expected return value: the user's level on success, -1 on refusal. Level 1
    // counts as a valid login here, so a caller that wants the super user alone has to compare the
    // level itself.
    struct Case {
        const char *pszName;
        std::string strUser, strPwd, strUri, strNonce, strNc, strCnonce, strExtra;
        int nLevel; // -1 refused
    } aCases[] = {
        {"super user", "admin", "s3cret", kCfgUri, n1, "00000001", "0a4f113b", "", 0},
        {"operator (the caller refuses level 1)", "op", "oppw", kCfgUri, n1, "00000001", "c1", "", 1},
        {"MD5 named", "admin", "s3cret", kCfgUri, n1, "00000001", "c2", ", algorithm=MD5", 0},
        {"wrong password", "admin", "nope", kCfgUri, n1, "00000001", "c3", "", -1},
        {"another connection's nonce", "admin", "s3cret", kCfgUri, n2, "00000001", "c4", "", -1},
        {"uri of another host", "admin", "s3cret", "rtsp://192.0.2.66:8554/ch1-s1", n1, "00000001", "c5", "",
         -1},
        {"nc not 8 hex digits", "admin", "s3cret", kCfgUri, n1, "1", "c6", "", -1},
        {"cnonce too long", "admin", "s3cret", kCfgUri, n1, "00000001", std::string(65, 'c'), "", -1},
        {"SHA-256", "admin", "s3cret", kCfgUri, n1, "00000001", "c7", ", algorithm=SHA-256", -1},
    };
    std::vector<std::vector<std::string>> aReq;
    for (const auto &c : aCases)
        aReq.push_back({c.strUser, "RIVO", c.strPwd, "GETCFGDIRECT", c.strUri, c.strNonce, c.strNc, c.strCnonce});
    std::vector<std::string> aOut = PyMutual(aReq);
    ASSERT_EQ(aOut.size(), aReq.size()) << "/usr/bin/python3 with hashlib is needed";
    for (size_t i = 0; i < sizeof aCases / sizeof aCases[0]; ++i) {
        const Case &c = aCases[i];
        SCOPED_TRACE(c.pszName);
        // A line is 32 hex digits, a space and 32 hex digits, so the response is characters 0 to
        // 31 and the proof starts at 33.
        const std::string strResp = aOut[i].substr(0, 32), strRsp = aOut[i].substr(33);
        std::string h = DigestHeader(c.strUser, "RIVO", c.strNonce, c.strUri, strResp) + ", qop=auth, nc=" +
                        c.strNc + ", cnonce=\"" + c.strCnonce + "\"" + c.strExtra;
        AuthRequest req = {};
        req.pszMethod = "GETCFGDIRECT";
        req.pszUri = kCfgUri.c_str();
        req.pszAuthorization = h.c_str();
        // szInfo starts as "x" so that the empty text expected after a refusal shows the call
        // cleared it.
        char szUser[AUTH_USER_MAX + 1] = "", szInfo[AUTH_INFO_SIZE] = "x";
        // The expected nonce is handed in directly and no session state takes part. The n2 case is
        // correctly signed, but fails because szNonce is the one this connection was given.
        EXPECT_EQ(DigestValidateMutual(a.p, &req, szNonce, szUser, szInfo, sizeof szInfo), c.nLevel);
        if (c.nLevel < 0) {
            EXPECT_STREQ(szInfo, "");
            continue;
        }
        EXPECT_EQ(std::string(szUser), c.strUser);
        // The server's line repeats the client's nc and cnonce and adds the proof, which must
        // equal the one Python computed from the same password.
        EXPECT_EQ(std::string(szInfo), "Authentication-Info: rspauth=\"" + strRsp + "\", qop=auth, nc=" + c.strNc +
                                            ", cnonce=\"" + c.strCnonce + "\"\r\n");
    }
    // The viewers' form (no qop) is no mutual login, and neither is a missing
    // cnonce or another qop.
    std::string strGood = DigestHeader("admin", "RIVO", n1, kCfgUri, aOut[0].substr(0, 32));
    for (const std::string &h : {strGood, strGood + ", qop=auth, nc=00000001",
                                 strGood + ", qop=auth-int, nc=00000001, cnonce=\"0a4f113b\"",
                                 strGood + ", qop=auth, nc=00000001, cnonce=\"0a4f113b\", nc=00000002"}) {
        SCOPED_TRACE(h);
        AuthRequest req = {};
        req.pszMethod = "GETCFGDIRECT";
        req.pszUri = kCfgUri.c_str();
        req.pszAuthorization = h.c_str();
        char szInfo[AUTH_INFO_SIZE];
        EXPECT_EQ(DigestValidateMutual(a.p, &req, szNonce, nullptr, szInfo, sizeof szInfo), -1);
    }
}

TEST_F(AuthTest, ControlUsersNarrowsPrograms)
{
    // With this option an account's UserDevList decides which programs it may open. The super user
    // is not limited by a list, and passes even when no program is named.
    AuthObj a(AUTH_KIND_BASIC, AUTH_OPT_CONTROL_USERS);
    // Gives op another password than the configuration does and is passed with every case, so the
    // cases with oppw also show that the configured accounts stay in force.
    const char *const kUploaded = "[USERS]\nUserName0=op\nUserPwd0=uploaded\n";
    struct Case {
        const char *pszCred;
        const char *pszProgram;
        int nResult;
    } aCases[] = {
        {"op:oppw", "ch1-s1", AUTH_PASS},
        {"op:oppw", "ch3-s1", AUTH_PASS},
        {"op:oppw", "ch2-s1", AUTH_REFUSED},
        {"op:oppw", "ch1", AUTH_REFUSED},      // a part of a listed name is not that name
        {"op:oppw", nullptr, AUTH_REFUSED},
        {"viewer:vpw", "ch2-s1", AUTH_PASS},
        {"last:lastpw", "ch1-s1", AUTH_REFUSED}, // listed ch1-s10 only
        {"last:lastpw", "ch1-s10", AUTH_PASS},
        {"admin:s3cret", "ch2-s1", AUTH_PASS},
        {"admin:s3cret", nullptr, AUTH_PASS},
        {"op:uploaded", "ch1-s1", AUTH_REFUSED}, // the upload does not count here
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(std::string(c.pszCred) + " " + (c.pszProgram ? c.pszProgram : "(none)"));
        EXPECT_EQ(Check1(a.p, Basic(c.pszCred).c_str(), c.pszProgram, kUploaded).nResult, c.nResult);
    }
    // Here the list is separated by spaces, in the configuration by commas. A name counts only as
    // a whole entry: ch2-s1 is not found at the end of xch2-s1, and an empty name is in no list.
    EXPECT_EQ(ProgramListHas("ch1-s1 ch2-s1", "ch2-s1"), 1);
    EXPECT_EQ(ProgramListHas("xch2-s1", "ch2-s1"), 0);
    EXPECT_EQ(ProgramListHas("ch1-s1", ""), 0);
}

TEST_F(AuthTest, UploadedUsersText)
{
    // Without the control option the uploaded text replaces the configured accounts instead of
    // adding to them: op:oppw and admin:s3cret are refused although the configuration still has
    // both.
    AuthObj a(AUTH_KIND_BASIC, 0);
    // Mixes both line endings and puts another section first. NumUsers is 0, yet slot 4 must be
    // found, as with the slots above the count in kAccounts.
    const char *const kUploaded = "[MAIN]\nDeviceName=cam\r\n[USERS]\r\nSuperUser=cam\r\n"
                                  "SuperPwd=campw\r\nNumUsers=0\r\nUserName4=op\r\n"
                                  "UserPwd4=uploaded\r\nUserLevel4=1\r\n";
    struct Case {
        const char *pszCred;
        int nResult, nLevel;
    } aCases[] = {
        {"cam:campw", AUTH_PASS, 0},
        {"op:uploaded", AUTH_PASS, 1},
        {"op:oppw", AUTH_REFUSED, 3},
        {"admin:s3cret", AUTH_REFUSED, 3},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.pszCred);
        Check r = Check1(a.p, Basic(c.pszCred).c_str(), "ch1-s1", kUploaded);
        EXPECT_EQ(r.nResult, c.nResult);
        EXPECT_EQ(r.st.nUserLevel, c.nLevel);
    }
    char szPwd[64];
    // Starts at a value that is no level, so the 1 checked below must have been written by the
    // call.
    int nLevel = -1;
    EXPECT_EQ(GetUserAccount(a.p, nullptr, kUploaded, "op", szPwd, sizeof szPwd, &nLevel), 1);
    EXPECT_STREQ(szPwd, "uploaded");
    EXPECT_EQ(nLevel, 1);
}

TEST_F(AuthTest, AnonymousViewersAndLevels)
{
    // The option admits a name without an account if its password is empty, at the lowest level. A
    // name that has an account still needs its own password, so "admin:" is refused.
    AuthObj a(AUTH_KIND_BASIC, AUTH_OPT_ANONYMOUS);
    Check r = Check1(a.p, Basic("stranger:").c_str());
    EXPECT_EQ(r.nResult, AUTH_PASS);
    EXPECT_EQ(r.st.nUserLevel, USER_LEVEL_NONE);
    // A smaller number means more rights: a session at the lowest level satisfies a demand for
    // that level but not for operator.
    EXPECT_EQ(AuthStateAllows(&r.st, USER_LEVEL_NONE), 1);
    EXPECT_EQ(AuthStateAllows(&r.st, USER_LEVEL_OPERATOR), 0);
    EXPECT_EQ(Check1(a.p, Basic("stranger:x").c_str()).nResult, AUTH_REFUSED);
    EXPECT_EQ(Check1(a.p, Basic("admin:").c_str()).nResult, AUTH_REFUSED);
    EXPECT_EQ(Check1(a.p, Basic("op:oppw").c_str()).st.nUserLevel, 1);

    // A new session is level 3 but not authenticated.
    AuthState st;
    AuthStateInit(&st);
    EXPECT_EQ(st.nUserLevel, USER_LEVEL_NONE);
    // The level alone is not enough. An untouched session has the same level as an anonymous
    // viewer, but is denied because bAuthed is not set.
    EXPECT_EQ(AuthStateAllows(&st, USER_LEVEL_NONE), 0);
    // A failed repeat takes back what an earlier success gave.
    Check ok = Check1(a.p, Basic("admin:s3cret").c_str());
    // Continues from the state of the successful login, so the zero and the lowest level checked
    // next were set by this failed attempt.
    Check bad = Check1(a.p, Basic("admin:x").c_str(), "ch1-s1", nullptr, &ok.st);
    EXPECT_EQ(bad.st.bAuthed, 0);
    EXPECT_EQ(bad.st.nUserLevel, USER_LEVEL_NONE);
}

TEST_F(AuthTest, KindsAndCreation)
{
    // With this kind no header is needed, and every request passes at super user level.
    AuthObj none(AUTH_KIND_NONE, 0);
    Check r = Check1(none.p, nullptr);
    EXPECT_EQ(r.nResult, AUTH_PASS);
    EXPECT_EQ(r.st.nUserLevel, USER_LEVEL_SUPER);
    EXPECT_EQ(r.st.bAuthed, 1);
    // Kinds without a login method of their own here fall back to Basic instead of failing or
    // leaving access open. The cast gives the braced list a single element type.
    for (int nKind : {int(AUTH_KIND_CUSTOM), 7, -1}) {
        AuthObj a(nKind, 0);
        ASSERT_NE(a.p, nullptr);
        EXPECT_EQ(AuthGetKind(a.p), AUTH_KIND_BASIC);
    }
    // The realm is placed between quotes in a header line, so a quote or a line break would end
    // the value early and add text of its own. A realm of 32 characters and an empty configuration
    // path are turned down too.
    EXPECT_EQ(AuthCreate(1, "RI\"VO", kCfg, 0, nullptr), nullptr);
    EXPECT_EQ(AuthCreate(1, "RIVO\r\nX: y", kCfg, 0, nullptr), nullptr);
    EXPECT_EQ(AuthCreate(1, std::string(32, 'R').c_str(), kCfg, 0, nullptr), nullptr);
    EXPECT_EQ(AuthCreate(1, "RIVO", "", 0, nullptr), nullptr);
    // Releasing null must do nothing; the destructor of AuthObj relies on it when creation failed.
    AuthRelease(nullptr);
}

TEST(AuthSecret, EqualsAsTextsDo)
{
    // The two sides of the length limit: 63 characters still compare equal to themselves, 64 do
    // not.
    const std::string str63(63, 'k'), str64(64, 'k');
    struct Case {
        const char *pszA, *pszB;
        int nEqual;
    } aCases[] = {
        {"5f4dcc3b5aa765d6", "5f4dcc3b5aa765d6", 1},
        {"5f4dcc3b5aa765d6", "5f4dcc3b5aa765d7", 0},
        {"5f4dcc3b5aa765d6", "5f4dcc3b5aa765d", 0},
        {"", "", 1},
        {"", "x", 0},
        {str63.c_str(), str63.c_str(), 1},
        {str64.c_str(), str64.c_str(), 0}, // longer than any secret: never equal
        {"abc", nullptr, 0},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.pszA);
        EXPECT_EQ(AuthSecretEquals(c.pszA, c.pszB), c.nEqual);
        // Swapping the arguments must give the same answer, which also puts the null and the
        // shorter text on either side.
        EXPECT_EQ(AuthSecretEquals(c.pszB, c.pszA), c.nEqual);
    }
}

TEST(AuthToken, GetAndCopy)
{
    // nLen is the length of the value without its quotes, or -1 if the prefix is missing or a
    // quote is not closed. An unquoted value ends at a space or line end but not at a comma, so
    // "a=run,on" gives all 6 characters. A null prefix takes the first word.
    struct Case {
        const char *pszText, *pszPrefix;
        int nLen;
        const char *pszValue;
    } aCases[] = {
        {"realm=\"RIVO\", nonce=\"x\"", "realm=", 4, "RIVO"},
        {"a='b c' d", "a=", 3, "b c"},
        {"a=plain rest", "a=", 5, "plain"},
        {"a=run,on\r\n", "a=", 6, "run,on"},
        {"a=\"open", "a=", -1, ""},
        {"b=1", "a=", -1, ""},
        {"word next", nullptr, 4, "word"},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.pszText);
        AuthToken t;
        ASSERT_EQ(GetToken(&t, c.pszText, c.pszPrefix), c.nLen);
        char sz[16];
        // After -1 there is no value, so t is not looked at.
        if (c.nLen >= 0) {
            ASSERT_NE(CopyToken(&t, sz, sizeof sz), nullptr);
            EXPECT_STREQ(sz, c.pszValue);
            EXPECT_EQ(TokenEqualsText(&t, c.pszValue, 0), 1);
        }
    }
    AuthToken t, u;
    GetToken(&t, "Digest", nullptr);
    GetToken(&u, "DIGEST", nullptr);
    // "Digest" has 6 characters and needs 7 bytes with its terminator. The copy must fail and
    // leave an empty text, not a shortened one.
    char sz[6];
    EXPECT_EQ(CopyToken(&t, sz, sizeof sz), nullptr);
    EXPECT_STREQ(sz, "");
    // The last argument set to 1 ignores letter case, 0 does not. Lengths must agree either way,
    // so "Diges" is no match for "Digest".
    EXPECT_EQ(TokenEqualsText(&t, "digest", 1), 1);
    EXPECT_EQ(TokenEqualsText(&t, "digest", 0), 0);
    EXPECT_EQ(TokenEqualsText(&t, "Diges", 1), 0);
    EXPECT_EQ(TokenEquals(&t, &u, 1), 1);
    EXPECT_EQ(TokenEquals(&t, &u, 0), 0);
}

} // namespace
