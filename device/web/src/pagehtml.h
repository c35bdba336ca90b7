// pagehtml: the HTML of the device's pages: escaping, the frame every page
// shares (head, navigation, foot) and the reply. SECURITY: every text that
// comes from the device or the request goes through PageEsc.
#ifndef DEVICE_WEB_PAGEHTML_H
#define DEVICE_WEB_PAGEHTML_H

#include <string>

#include "pagekit.h"

// The text with & < > " ' as character references.
std::string PageEsc(const std::string &s);
// The opening of a page: title, the navigation (what the account of the
// request may open) with the current page marked.
std::string PageHtmlHead(const std::string &strTitle, const std::string &strCurrent);
std::string PageHtmlFoot(void);
// A whole page as the reply (text/html, the session cookie when it is new).
void PageHtmlReply(int nStatus, const char *pszStatus, const std::string &strTitle, const std::string &strCurrent,
                   const std::string &strBody);
// A page above the account's level (PageLevel): 403 with the reason, as a
// page with the menu of what the account may do when a browser asks for
// HTML, else as text.
void PageRefuseLevel(int nNeed, const std::string &strTitle, const std::string &strCurrent);
// Any account (401 with a challenge otherwise), then its level: 1 when it is
// nNeed or better, else PageRefuseLevel and 0. For reads; a change also
// passes PageChangeAllowed.
int PageAuthorizeLevel(int nNeed, const std::string &strTitle, const std::string &strCurrent);
// The hidden field that carries the session token.
std::string PageTokenField(void);
// The report of a merge as HTML: what was taken, each refusal with its
// reason, and what follows (restart, reboot). Labels name the keys
// ("[S] K" -> label) where known.
std::string PageReportHtml(const PageMergeReport &r, const std::string &(*pfnLabel)(const std::string &,
                                                                                     const std::string &));

#endif
