// pagegroups: the settings pages as tables: which keys of radazed.cfg each
// group shows, as what kind of field, and the account level it needs. Every
// key is one the configuration merge takes (tests check it against the
// merge's schema). Numbered sections are given for the model the file holds
// now (programs, their encoders, the account slots).
#ifndef DEVICE_WEB_PAGEGROUPS_H
#define DEVICE_WEB_PAGEGROUPS_H

#include <string>
#include <vector>

enum PageFieldKind {
    PAGE_F_TEXT,     // a text
    PAGE_F_NUMBER,   // a decimal number nMin..nMax
    PAGE_F_CHECK,    // 0 or 1
    PAGE_F_SELECT,   // one of the options
    PAGE_F_PASSWORD, // SECURITY: never sent to the browser; empty means unchanged
    PAGE_F_HEADING,  // a heading between fields (no key)
};

struct PageField {
    PageFieldKind nKind;
    std::string strSection, strKey, strLabel;
    int nMin = 0, nMax = 0;
    std::vector<std::pair<std::string, std::string>> options; // value, label
    std::string strHint;
};

struct PageGroup {
    const char *pszId, *pszTitle;
    int nLevel;     // the account level that may change its settings
    int nOpenLevel; // the level that may open the page (the date and time
                    // page: the operator sets the clock, the super user the zone)
};

// The groups, in the navigation's order.
const std::vector<PageGroup> &PageGroups(void);
// The group of an id, or null.
const PageGroup *PageGroupOf(const std::string &strId);
// The fields of a group for the configuration text strCfg.
std::vector<PageField> PageGroupFields(const std::string &strId, const std::string &strCfg);
// The label of a key in any group, or of a key a page sends with them (the
// number of accounts); for keys no page shows, words made of the section's
// and the key's names ("Network: dynamic DNS password"); "" for a section of
// no known kind.
const std::string &PageKeyLabel(const std::string &strSection, const std::string &strKey);

// The width x height of a resolution name for a video input's sensor type and
// norm (the capture program's table); 0 when it has none.
int PageResolutionSize(int nSensorType, int nNorm, const std::string &strName, int *pnWidth, int *pnHeight);
// The stream name of program n ("ch1-s1") in the configuration text.
std::string PageStreamName(const std::string &strCfg, int n);

#endif
