// Soapgate: the ONVIF service. No argument: one request as a CGI program of
// the web server; one argument: stand-alone on that TCP port.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "ini/inifile.h"
#include "soapH.h"
#include "soapauth.h"
#include "soapfault.h"
#include "soaprt.h"
#include "svcentry.h"
#include "tokencache.h"

namespace {

const int kBacklog = 100;
const int kIoTimeoutS = 10;           // a stalled client never holds the one server
const int kTransferTimeoutS = 30;     // nor does one that sends a byte at a time
// A CGI run ends by itself: the web server does not tell it that the client
// hung up. Longer than any request takes (a handover waits up to 10 s for a
// restarting pusher's queue and 5 s for its reply, twice).
const int kCgiTimeLimitS = 60;
const rlim_t kCgiCpuLimitS = 10;

void LimitCgiRun(void)
{
    // The web server's dispositions are inherited: the limits must end us.
    signal(SIGALRM, SIG_DFL);
    signal(SIGXCPU, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    sigaddset(&set, SIGXCPU);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    alarm(kCgiTimeLimitS);
    struct rlimit rl = {kCgiCpuLimitS, kCgiCpuLimitS + 1};
    setrlimit(RLIMIT_CPU, &rl);
}

int ServeCgi(struct soap *soap, int fdOut)
{
    LimitCgiRun();
    soap->sendfd = fdOut;
    SoapSetCgiHost(getenv("HTTP_HOST"));
    SoapgateServe(soap);
    soap_destroy(soap);
    soap_end(soap);
    return 0;
}

int ServePort(struct soap *soap, const char *pszPort)
{
    char *pEnd = nullptr;
    long nPort = strtol(pszPort, &pEnd, 10);
    if (*pszPort < '0' || *pszPort > '9' || *pEnd || nPort < 1 || nPort > 65535) {
        fprintf(stderr, "soapgate: bad port %s\n", pszPort);
        return -1;
    }
    printf("%s\nversion %s built on %s\n\n", "Soapgate", "1.0.2.2", __DATE__ " " __TIME__);
    fflush(stdout);
    TokenCacheUseMemory(1); // one process serves every request
    soap->bind_flags = SO_REUSEADDR;
    soap->recv_timeout = kIoTimeoutS;
    soap->send_timeout = kIoTimeoutS;
    soap->transfer_timeout = kTransferTimeoutS;
    SOAP_SOCKET m = soap_bind(soap, nullptr, (int)nPort, kBacklog);
    if (!soap_valid_socket(m)) {
        soap_print_fault(soap, stderr);
        return -1;
    }
    fprintf(stderr, "Socket connection successful: master socket = %d\n", (int)m);
    for (;;) {
        SOAP_SOCKET s = soap_accept(soap);
        fprintf(stderr, "Socket connection successful: slave socket = %d\n", (int)s);
        if (!soap_valid_socket(s)) {
            // Out of descriptors or a client gone before accept: go on.
            soap_print_fault(soap, stderr);
            struct timespec ts = {0, 100 * 1000000L};
            nanosleep(&ts, nullptr);
            continue;
        }
        if (SoapgateServe(soap) != SOAP_OK)
            soap_print_fault(soap, stderr);
        soap_destroy(soap);
        soap_end(soap);
        SoapAuthAttach(soap);
    }
}

} // namespace

int main(int argc, char **argv)
{
    // CGI: the response owns standard output; the log lines of the helpers
    // go to the web server's error log instead.
    int fdOut = -1;
    if (argc < 2) {
        fdOut = dup(STDOUT_FILENO);
        if (fdOut < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
            fprintf(stderr, "soapgate: cannot set up standard output\n");
            return 1;
        }
    }
    struct soap soap;
    SoapgateInit(&soap);
    InitPushPipe();
    NeedAuth = read_profile_int("ONVIF", "NeedAuth", 1, SOAPGATE_CFG);
    int nResult = argc < 2 ? ServeCgi(&soap, fdOut) : ServePort(&soap, argv[1]);
    UninitPushPipe();
    soap_done(&soap);
    return nResult;
}
