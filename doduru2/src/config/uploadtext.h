// The configuration upload text: the device configuration file without what
// only the device itself needs (hardware channel numbers, local storage paths,
// server tuning, update and console settings, GPIO wiring) and without the
// credentials that no receiver needs (Wi-Fi keys, the PPP and dynamic-DNS
// passwords). The streaming server keeps it per program and shows parts of it
// to viewers, so nothing that should stay on the device may remain.
//
// What is cut comes from the schema table: sections flagged CFG_F_NOUPLOAD go
// whole (every header with all its lines), rows flagged CFG_F_NOUPLOAD go from
// their section (numbered sections: only below the model's count of that
// kind), rows flagged CFG_F_NOUPLOAD0 go from section number 0. Every
// occurrence of a cut key goes; every other byte stays as it was.
#ifndef PUSHER_UPLOADTEXT_H
#define PUSHER_UPLOADTEXT_H

#ifdef __cplusplus
#include <string>
#endif

// Counts of the numbered sections that the model uses.
typedef struct CfgUploadCounts {
    int nViChnCfgs;
    int nVeCfgs;
    int nAiChnCfgs;
    int nAeCfgs;
    int nProgChns;
} CfgUploadCounts;

// The counts of the running media model (g_nNumViChnCfgs, ...).
void CfgUploadModelCounts(CfgUploadCounts *pCounts);

// The upload text of the configuration file pszPath (a device path): "inmem:"
// followed by the cut text and a NUL, newly allocated with malloc; the caller
// frees it. *pnLen (may be NULL) gets strlen of the whole text plus one, so the
// body after "inmem:" is *pnLen - 6 bytes with its NUL. NULL (and *pnLen 0)
// when the file cannot be opened, is empty, is larger than the INI engine's
// limit, or memory runs out; each case prints a line.
// GetCfgFileContent cuts with the counts of the running model.
char *GetCfgFileContent(const char *pszPath, int *pnLen);
char *GetCfgFileContentEx(const char *pszPath, const CfgUploadCounts *pCounts, int *pnLen);

#ifdef __cplusplus
// Cuts a configuration text (no "inmem:" prefix, no NUL or 0xFF bytes) in
// place. The number of key lines removed plus the number of section names
// removed (all headers of one name count once); 0 when nothing was cut.
int CfgUploadStrip(std::string &strText, const CfgUploadCounts *pCounts);
#endif

#endif
