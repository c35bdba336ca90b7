// CSV export (see csvexport.h).
#include "csvexport.h"

// Turns device rows into CSV text: CsvExport writes the header and passes five fields of each row
// through CsvField.
std::string CsvField(const std::string &strField)
{
    std::string s = strField;
    // Comes before the quoting, so that the apostrophe lands inside the quotes: =A,1 becomes
    // "'=A,1".
    if (!s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@'))
        s.insert(s.begin(), '\'');
    if (s.find_first_of(",\"\r\n") == std::string::npos)
        return s;
    std::string q = "\"";
    for (char c : s) {
        if (c == '"')
            q += '"';
        q += c;
    }
    q += '"';
    return q;
}

std::string CsvExport(const std::vector<const DeviceRow *> &rows)
{
    std::string s = "MAC,IP,NetMask,GateWay,IPCAM Name\r\n";
    for (const DeviceRow *r : rows) {
        s += CsvField(r->MAC) + "," + CsvField(r->IP) + "," + CsvField(r->NetMask) + "," + CsvField(r->GateWay) +
             "," + CsvField(r->Name) + "\r\n";
    }
    return s;
}
