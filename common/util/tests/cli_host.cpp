// A program that offers the debug console with a "push" set of stub commands,
// for tests that drive it with real telnet clients.
//
//   moru_cli_host ADDR PORT HASH
//
// Prints "READY" once the commands are registered, then serves until standard
// input ends (or reads "stop"), stops the console and prints "STOPPED".
// Commands: the console's own SetCliLogOn, SetCliLogOff, HoldCli, UnholdCli;
// Words (the words it got, one per line, in brackets); Say TEXT (prints TEXT
// on standard output, "said" as its answer); Big (an answer that fills the
// handler's buffer).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "console/console.h"
#include "sys/process.h"

namespace {

int Words(int argc, char **argv, char *pszOut)
{
    std::string s;
    for (int i = 0; i < argc; i++)
        s += "[" + std::string(argv[i]) + "]\r\n";
    snprintf(pszOut, CLI_BUF_SIZE, "words=%d\r\n%s", argc, s.c_str());
    return 0;
}

int Say(int argc, char **argv, char *pszOut)
{
    for (int i = 1; i < argc; i++)
        trace_print("%s%s", argv[i], i + 1 < argc ? " " : "\n");
    snprintf(pszOut, CLI_BUF_SIZE, "said");
    return 0;
}

int Big(int, char **, char *pszOut)
{
    memset(pszOut, 'B', CLI_BUF_SIZE); // no terminating NUL: the console cuts it
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: moru_cli_host ADDR PORT HASH\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (cli_start(argv[1], (unsigned short)atoi(argv[2]), argv[3]) != 0) {
        printf("START FAILED\n");
        return 1;
    }
    add_cmd_set("push", "system configure & statistics info");
    add_cmd("push", "SetCliLogOn", "set cli log on", setCliLogOn);
    add_cmd("push", "SetCliLogOff", "set cli log off", setCliLogOff);
    add_cmd("push", "HoldCli", "\thold cli control to keep others from kicking me off", holdCli);
    add_cmd("push", "UnholdCli", "release cli control", unholdCli);
    add_cmd("push", "Words", "show the words", Words);
    add_cmd("push", "Say", "print a line", Say);
    add_cmd("push", "Big", "a long answer", Big);
    printf("READY\n");
    char szLine[256];
    while (fgets(szLine, sizeof szLine, stdin)) {
        if (strncmp(szLine, "stop", 4) == 0)
            break;
    }
    cli_stop();
    printf("STOPPED\n");
    return 0;
}
