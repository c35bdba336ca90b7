// CSV export of the device list: the line "MAC,IP,NetMask,GateWay,IPCAM Name",
// then one line per row in the grid's order. Fields are quoted as RFC 4180
// asks when they hold "," '"' CR or LF, and a field starting with "=", "+",
// "-" or "@" gets a leading "'" so that a spreadsheet does not run it as a
// formula. Ordinary rows are written as they are. Lines end in CR LF.
#ifndef NETSCRY_CSVEXPORT_H
#define NETSCRY_CSVEXPORT_H

#include <string>
#include <vector>

#include "devlist.h"

std::string CsvField(const std::string &strField);
std::string CsvExport(const std::vector<const DeviceRow *> &rows);

#endif
