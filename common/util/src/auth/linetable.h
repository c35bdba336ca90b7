// linetable: the small state tables of the device's security checks (nonce
// counts, tokens that passed), one entry a line in a file of the temporary
// directory (/mnt/ramdisk0, else /tmp) under an advisory lock, so that every
// process of the device (a CGI request is one) sees the same table.
#ifndef MORU_LINETABLE_H
#define MORU_LINETABLE_H

#include <string>
#include <vector>

#define LINETABLE_TEXT_MAX (64 * 1024) // bytes of a table read at the most

typedef struct LineTable {
    int fd;           // -1 when closed
    long long nSize;  // the file's size when it was opened
    std::string strPath;
} LineTable;

// The path of the state file pszName in the temporary directory.
std::string LineTablePath(const char *pszName);
// Opens (making it, mode 0600) and locks the table file pszName, and reads
// its whole lines into *pLines (a line cut short by a writer that ended
// early is left out, and so is what lies past LINETABLE_TEXT_MAX). 1, or 0
// when the file cannot be used: not ours to open, not a regular file, no
// lock (nothing is then open).
// SECURITY: no link is followed.
int LineTableOpen(const char *pszName, LineTable *pTable, std::vector<std::string> *pLines);
// Writes strText over the table in place, cutting off what the file held
// beyond it. 1 written, 0 not (the table is then as the write left it).
int LineTableStore(LineTable *pTable, const std::string &strText);
// Closes the file, which releases the lock.
void LineTableClose(LineTable *pTable);

#endif
