// netscry-cli: the device tool's core on the command line.
#include <stdio.h>
#include <string.h>

#include <string>

#include "applog.h"
#include "clisearch.h"
#include "cliplay.h"
#include "cliopts.h"
#include "netshim.h"
#include "toolsettings.h"

namespace {

// Parses the command line, loads netscry.ini from the program's folder, starts the sockets and
// passes control to the handler named by the first word, whose return value becomes the exit
// status. Help and usage errors are settled before the settings are read or the network is
// started. Usage serves both: on stdout with status 0 when asked for, on stderr with status 2
// after a mistake.
void Usage(FILE *f)
{
    fputs("usage: netscry-cli --help\n"
          "       netscry-cli search [--seconds N] [--bcast ADDR] [--csv FILE] [--json]\n"
          "       netscry-cli set ip --mac KEY --new-ip A [--netmask M] [--gateway G]\n"
          "       netscry-cli set mac --mac KEY --new-mac XX:XX:XX:XX:XX:XX\n"
          "       netscry-cli set software --mac KEY --type 1|2\n"
          "       netscry-cli set audio --mac KEY [--input 0|1] [--volume V]\n"
          "           (set also takes --bcast, --seconds N to find the row and --wait N for the result)\n"
          "       netscry-cli getcfg --ip A --port P [--user U]\n"
          "       netscry-cli setcfg --ip A --port P [--user U] [--file F]   (INI text, else on stdin)\n"
          "       netscry-cli play --ip A --port P [--user U] [--stream ch1-s1] [--seconds S] [--frame F.ppm]\n"
          "       netscry-cli ptz --ip A --port P [--user U] --code N [--speed S] [--address A] [--baud B]\n"
          "       netscry-cli upgrade FILE --ip A --port P [--user U]   (FTP upload, then the device installs it)\n"
          "       netscry-cli relay on|off --ip A --port P [--user U]\n"
          "       netscry-cli ptz-code --code N [--speed S] [--address A] [--baud B] [--repeat]\n"
          "The password comes from NETSCRY_PASSWORD or --password-file FILE, never from the command line;\n"
          "the user and password default to the default login of netscry.ini ([Login] DefaultLogin).\n",
          f);
}

} // namespace

int main(int argc, char **argv)
{
    CliOptions opt;
    std::string strError;
    // The argc test comes first, so a call without arguments skips the parser and leaves strError
    // empty; the usage then appears without an error line.
    bool bParsed = argc >= 2 && CliParse(argc - 1, argv + 1, &opt, &strError);
    // Both the option and the plain word are accepted, and either wins over whatever else was
    // given.
    if (bParsed && (opt.Flag("help") || (!opt.words.empty() && opt.words[0] == "help"))) {
        Usage(stdout);
        return 0;
    }
    // Options without a command parse well but leave words empty, so they end here too.
    if (!bParsed || opt.words.empty()) {
        if (!strError.empty())
            fprintf(stderr, "netscry-cli: %s\n", strError.c_str());
        Usage(stderr);
        return 2;
    }
    NetscrySettings settings;
    std::string strFolder = AppProgramFolder(argv[0]);
    // Read before the dispatch because handlers take their defaults from it, such as the broadcast
    // address and the ports.
    LoadNetscrySettings(((strFolder.empty() ? std::string(".") : strFolder) + "/netscry.ini").c_str(), &settings);
    // Done once for all commands, before a handler opens a socket.
    if (!NetStartup()) {
        fprintf(stderr, "netscry-cli: no sockets\n");
        return 1;
    }
    const std::string &cmd = opt.words[0];
    // argv[0] goes along as the fallback for finding the folder that holds Log.
    if (cmd == "search")
        return CliSearch(opt, settings, argv[0]);
    if (cmd == "set")
        return CliSet(opt, settings, argv[0]);
    if (cmd == "getcfg")
        return CliGetCfg(opt, settings);
    if (cmd == "setcfg")
        return CliSetCfg(opt, settings);
    if (cmd == "play")
        return CliPlay(opt, settings);
    if (cmd == "ptz")
        return CliPtz(opt, settings, argv[0]);
    if (cmd == "upgrade")
        return CliUpgrade(opt, settings);
    if (cmd == "relay")
        return CliRelay(opt, settings);
    if (cmd == "ptz-code")
        return CliPtzCode(opt, argv[0]);
    // An unknown command ends like a missing one.
    Usage(stderr);
    return 2;
}
