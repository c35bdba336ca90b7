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
    PAGE_F_MASK,     // a bit mask as tick boxes: options are {bit value, label};
                     // bits no option names keep their stored state
    PAGE_F_OSD,      // an overlay item "type,show,position,alpha,font,text" as
                     // what it shows, where, and its text (alpha and font kept)
};

struct PageField {
    PageFieldKind nKind;
    std::string strSection, strKey, strLabel;
    int nMin = 0, nMax = 0;
    std::vector<std::pair<std::string, std::string>> options; // value, label
    std::string strHint;
    // PAGE_F_TEXT areas "x,y,width,height" of a program's picture: drawn on
    // the live picture of that size (0: no picture)
    int nAreaWidth = 0, nAreaHeight = 0;
};

struct PageGroup {
    const char *pszId, *pszTitle;
    int nLevel;     // the account level that may change its settings
    int nOpenLevel; // the level that may open the page (the date and time
                    // page: the operator sets the clock, the super user the zone)
    bool bLive;     // the page shows the live picture beside its fields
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
// The picture size of program n's video encoder; 0 when it has none.
int PageProgramSize(const std::string &strCfg, int n, int *pnWidth, int *pnHeight);

// The value a mask field's ticked bits make: the ticked values summed, with
// the bits of the stored value that no option names. 0 when a ticked value
// is no option's.
int PageMaskValue(const PageField &f, const std::vector<std::string> &ticked, const std::string &strStored,
                  std::string *pValue);
// An overlay item from what its form parts say: strKind "off", "time" or
// "text", the position 0..5 and the text; alpha and font of the stored item
// stay (defaults for a new one). An item switched off keeps the rest of the
// stored one with show 0.
std::string PageOsdValue(const std::string &strKind, const std::string &strPos, const std::string &strText,
                         const std::string &strStored);
// The parts of a stored item: "off", "time" or "text"; position; text.
void PageOsdParts(const std::string &strStored, std::string *pKind, std::string *pPos, std::string *pText);

#endif
