/*
 * Keeps doubly linked chains of data words in a List that the owner supplies, and reaches nodes
 * and items through the callbacks stored in it. An operation first finds a node, through NodeOf or
 * by walking, then links one with LinkBefore or hands it to Take, which reads the word, unlinks
 * and releases. Whether pfnMapNode is set decides the mode, so ListInit must run first and the
 * mode should be chosen while the list is empty. A node's pList field records membership, and the
 * checks against double linking and foreign items rest on it.
 */
#include "containers/linkedlist.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Broken invariants stop the process in every build: going on would corrupt
// the list of a running server.
[[noreturn]] void ListBroken(const char *pszCheck, const char *pszFunc)
{
    fprintf(stderr, "%s: broken invariant: %s\n", pszFunc, pszCheck);
    fflush(stderr);
    abort();
}

// Because this is a macro, __func__ expands in the function that uses it, so the abort message
// names the operation whose check failed. The do/while form makes each use a single statement.
#define LIST_CHECK(cond, text)              \
    do {                                    \
        if (!(cond))                        \
            ListBroken(text, __func__);     \
    } while (0)

#define LIST_VALID(l) LIST_CHECK((l) != nullptr, "pList || !\"invalid list\"")

// calloc leaves pList null, and NewNode aborts on a node whose pList is set, so a caller's own
// new-node routine must clear that field too.
ListNode *DefNewNode(uintptr_t, uintptr_t uData)
{
    ListNode *p = static_cast<ListNode *>(calloc(1, sizeof(ListNode)));
    if (p)
        p->uData = uData;
    return p;
}

void DefFreeNode(uintptr_t, ListNode *pNode) { free(pNode); }

// Two comparisons give 1, 0 or -1 where a subtraction of pointer-sized words might not fit an int.
// For a = 3 and b = 7 the result is 0 - 1 = -1.
int DefCompare(uintptr_t, uintptr_t a, uintptr_t b) { return (a > b) - (a < b); }

ListNode *MapIdentity(uintptr_t, uintptr_t uData) { return reinterpret_cast<ListNode *>(uData); }
uintptr_t DataIdentity(uintptr_t, ListNode *pNode) { return reinterpret_cast<uintptr_t>(pNode); }
// An item with two nodes can be in two lists at once, one through each node. Word 0 maps to null
// instead of to the address sizeof(ListNode), so NodeOf reports it as not found.
ListNode *MapSecond(uintptr_t, uintptr_t uData)
{
    return uData ? reinterpret_cast<ListNode *>(uData + sizeof(ListNode)) : nullptr;
}
// Exact inverse of MapSecond. With a 32-byte ListNode, an item at 0x1000 has its second node at
// 0x1020, and subtracting 32 gives 0x1000 back.
uintptr_t DataSecond(uintptr_t, ListNode *pNode)
{
    return reinterpret_cast<uintptr_t>(pNode) - sizeof(ListNode);
}

// Testing one map is enough, because ListMapProc and ListNodeProc set both maps or clear both.
bool IsMapMode(const List *pList) { return pList->pfnMapNode != nullptr; }

// In map mode uData belongs to the owner and says nothing about the item, so the item is worked
// out from the node's address.
uintptr_t DataOf(List *pList, ListNode *p)
{
    return IsMapMode(pList) ? pList->pfnMapData(pList->uUser, p) : p->uData;
}

// Node mode: linear search with the compare routine.
ListNode *SearchNode(List *pList, uintptr_t uData, bool bForward)
{
    ListNode *p = bForward ? pList->pFirst : pList->pLast;
    while (p) {
        // The stored word is the first argument and the sought word the second; a caller's compare
        // routine that looks at only part of an item must accept them in that order.
        if (pList->pfnCompare(pList->uUser, p->uData, uData) == 0)
            return p;
        p = bForward ? p->pNext : p->pPrev;
    }
    return nullptr;
}

// The node of an item in this list, or null when it is in none.
ListNode *NodeOf(List *pList, uintptr_t uData, bool bForward)
{
    if (!IsMapMode(pList))
        return SearchNode(pList, uData, bForward);
    // No search is needed here: the node comes straight from the item, so bForward has no effect
    // and the cost does not grow with the list.
    ListNode *p = pList->pfnMapNode(pList->uUser, uData);
    if (!p || !p->pList)
        return nullptr;
    // A node held by another list aborts instead of reading as absent, since unlinking it here
    // would change this list's ends and count for a node it does not hold.
    LIST_CHECK(p->pList == pList, "p->pList==pList");
    return p;
}

// Each neighbour, or the list end where there is none, takes over the link that p held. Taking B
// out of A, B, C points A at C and C at A; taking out a sole node leaves both ends null.
void Unlink(List *pList, ListNode *p)
{
    if (p->pPrev)
        p->pPrev->pNext = p->pNext;
    else
        pList->pFirst = p->pNext;
    if (p->pNext)
        p->pNext->pPrev = p->pPrev;
    else
        pList->pLast = p->pPrev;
    p->pPrev = p->pNext = nullptr;
    p->pList = nullptr;
    pList->nCount--;
}

// After unlinking: the item is released when asked; a node of node mode is
// the list's own and always goes back, or every pop would leak it.
void Release(List *pList, ListNode *p, uintptr_t uData, bool bRelease)
{
    // The item goes first. In map mode that call may free the memory holding the node, which is
    // harmless because pfnFreeNode is null in that mode and p is not touched again.
    if (bRelease && pList->pfnFreeData)
        pList->pfnFreeData(pList->uUser, uData);
    if (pList->pfnFreeNode)
        pList->pfnFreeNode(pList->uUser, p);
}

// Applies LIST_UNLINK / LIST_RELEASE to a node; gives its data word.
uintptr_t Take(List *pList, ListNode *p, int nFlags)
{
    // No node gives 0, so a stored word of 0 cannot be told from a missing item by the result
    // alone.
    if (!p)
        return 0;
    // The word is read before anything is released, because Release may free the node that holds
    // it.
    uintptr_t uData = DataOf(pList, p);
    if (nFlags & (LIST_UNLINK | LIST_RELEASE)) {
        Unlink(pList, p);
        Release(pList, p, uData, (nFlags & LIST_RELEASE) != 0);
    }
    return uData;
}

// A fresh node for an item, not yet linked; null when none could be had.
ListNode *NewNode(List *pList, uintptr_t uData)
{
    ListNode *p;
    if (IsMapMode(pList)) {
        p = pList->pfnMapNode(pList->uUser, uData);
        LIST_CHECK(p != nullptr, "p && !p->pList");
    } else {
        // A null node is an ordinary failure in node mode, which the adding functions report as 0;
        // in map mode a null node aborts above.
        p = pList->pfnNewNode ? pList->pfnNewNode(pList->uUser, uData) : nullptr;
        if (!p)
            return nullptr;
    }
    LIST_CHECK(!p->pList, "!p->pList");
    return p;
}

// All adding functions end here; a null pRef means append. Putting X before B in A, B takes X's
// pPrev from B while it still names A, and only then points B back at X.
void LinkBefore(List *pList, ListNode *p, ListNode *pRef)
{
    p->pList = pList;
    p->pNext = pRef;
    p->pPrev = pRef ? pRef->pPrev : pList->pLast;
    if (p->pPrev)
        p->pPrev->pNext = p;
    else
        pList->pFirst = p;
    if (pRef)
        pRef->pPrev = p;
    else
        pList->pLast = p;
    pList->nCount++;
}

} // namespace

// Everything is overwritten without releasing anything, so a list that still holds nodes must go
// through ListEmpty first. The zeroed maps leave the list in node mode.
void ListInit(List *pList, uintptr_t uUser)
{
    LIST_VALID(pList);
    memset(pList, 0, sizeof *pList);
    pList->uUser = uUser;
    pList->pfnNewNode = DefNewNode;
    pList->pfnFreeNode = DefFreeNode;
    pList->pfnCompare = DefCompare;
}

void ListSetProcs(List *pList, ListFreeDataProc pfnFreeData, ListCompareProc pfnCompare)
{
    LIST_VALID(pList);
    pList->pfnFreeData = pfnFreeData;
    // A null compare routine keeps the current one, so SearchNode and ListSortInsert have a
    // routine to call once ListInit has run.
    if (pfnCompare)
        pList->pfnCompare = pfnCompare;
}

void ListUsedDefMap(List *pList, int nSelector)
{
    LIST_VALID(pList);
    if (nSelector == 0)
        ListMapProc(pList, MapIdentity, DataIdentity);
    else if (nSelector == 1)
        ListMapProc(pList, MapSecond, DataSecond);
    else
        ListBroken("!\"only two default map routines available\"", __func__);
}

void ListMapProc(List *pList, ListMapNodeProc pfnMapNode, ListMapDataProc pfnMapData)
{
    LIST_VALID(pList);
    if (!pfnMapNode && !pfnMapData) {
        ListNodeProc(pList, nullptr, nullptr);
        return;
    }
    LIST_CHECK(pfnMapNode != nullptr, "((void *)0)!=pfnMapNode");
    LIST_CHECK(pfnMapData != nullptr, "((void *)0)!=pfnMapData");
    pList->pfnMapNode = pfnMapNode;
    pList->pfnMapData = pfnMapData;
    // With the node routines cleared, Release leaves the nodes alone; they are part of the items
    // and must not reach free.
    pList->pfnNewNode = nullptr;
    pList->pfnFreeNode = nullptr;
}

void ListNodeProc(List *pList, ListNewNodeProc pfnNewNode, ListFreeNodeProc pfnFreeNode)
{
    LIST_VALID(pList);
    if (!pfnNewNode && !pfnFreeNode) {
        pfnNewNode = DefNewNode;
        pfnFreeNode = DefFreeNode;
    }
    LIST_CHECK(pfnNewNode != nullptr, "((void *)0)!=pfnNewNode");
    LIST_CHECK(pfnFreeNode != nullptr, "((void *)0)!=pfnFreeNode");
    pList->pfnNewNode = pfnNewNode;
    pList->pfnFreeNode = pfnFreeNode;
    pList->pfnMapNode = nullptr;
    pList->pfnMapData = nullptr;
}

void ListEmpty(List *pList)
{
    LIST_VALID(pList);
    // Every node is unlinked, also when nothing is released: an item of a
    // map-mode list must be free to join a list again.
    ListNode *p = pList->pFirst;
    // The list is already empty when the first callback runs, so a free routine that looks at the
    // list finds no half-removed nodes.
    pList->pFirst = pList->pLast = nullptr;
    pList->nCount = 0;
    while (p) {
        // The successor and the word are fetched before Release, which may free the node or the
        // item around it.
        ListNode *pNext = p->pNext;
        uintptr_t uData = DataOf(pList, p);
        p->pPrev = p->pNext = nullptr;
        p->pList = nullptr;
        Release(pList, p, uData, true);
        p = pNext;
    }
}

void ListDestroy(List *pList) { ListEmpty(pList); }

int ListAppend(List *pList, uintptr_t uData)
{
    LIST_VALID(pList);
    ListNode *p = NewNode(pList, uData);
    if (!p)
        return 0;
    LinkBefore(pList, p, nullptr);
    return 1;
}

int ListPrepend(List *pList, uintptr_t uData)
{
    LIST_VALID(pList);
    ListNode *p = NewNode(pList, uData);
    if (!p)
        return 0;
    LinkBefore(pList, p, pList->pFirst);
    return 1;
}

int ListInsert(List *pList, uintptr_t uData, uintptr_t uReferer, int nAfter)
{
    LIST_VALID(pList);
    LIST_CHECK(uReferer != 0, "pReferer || !\"invalid item\"");
    ListNode *t = NodeOf(pList, uReferer, true);
    LIST_CHECK(t && t->pList == pList, "t && t->pList==pList");
    ListNode *p = NewNode(pList, uData);
    if (!p)
        return 0;
    // After t means before its successor. When t is the last node the successor is null, and
    // LinkBefore appends.
    LinkBefore(pList, p, nAfter ? t->pNext : t);
    return 1;
}

int ListSortInsert(List *pList, uintptr_t uData)
{
    LIST_VALID(pList);
    ListNode *p = NewNode(pList, uData);
    if (!p)
        return 0;
    ListNode *t = pList->pFirst;
    // Going past equal items keeps their order: 5 added to 3, 5, 8 lands between the old 5 and 8.
    // The list must already be sorted by the same routine.
    while (t && pList->pfnCompare(pList->uUser, DataOf(pList, t), uData) <= 0)
        t = t->pNext;
    LinkBefore(pList, p, t);
    return 1;
}

int ListRemove(List *pList, uintptr_t uData, int nRelease)
{
    LIST_VALID(pList);
    ListNode *p = NodeOf(pList, uData, false);
    if (!p)
        return 0;
    Take(pList, p, nRelease ? LIST_RELEASE : LIST_UNLINK);
    return 1;
}

void ListFree(List *pList, uintptr_t uData) { ListRemove(pList, uData, 1); }

int ListFind(List *pList, uintptr_t uData, int nForward)
{
    LIST_VALID(pList);
    return NodeOf(pList, uData, nForward != 0) != nullptr;
}

uintptr_t ListFirst(List *pList, int nFlags)
{
    LIST_VALID(pList);
    return Take(pList, pList->pFirst, nFlags);
}

uintptr_t ListLast(List *pList, int nFlags)
{
    LIST_VALID(pList);
    return Take(pList, pList->pLast, nFlags);
}

uintptr_t ListPrev(List *pList, uintptr_t uData, int nFlags)
{
    LIST_VALID(pList);
    ListNode *p = NodeOf(pList, uData, true);
    LIST_CHECK(p && p->pList == pList, "p && p->pList==pList");
    return Take(pList, p->pPrev, nFlags);
}

// In node mode the lookup starts at the front and stops at the first equal word. With 5, 5, 7,
// asking for the item after 5 gives the second 5 each time, so a walk by ListNext needs distinct
// words.
uintptr_t ListNext(List *pList, uintptr_t uData, int nFlags)
{
    LIST_VALID(pList);
    ListNode *p = NodeOf(pList, uData, true);
    LIST_CHECK(p && p->pList == pList, "p && p->pList==pList");
    return Take(pList, p->pNext, nFlags);
}

uintptr_t ListItem(List *pList, int nIndex, int nFlags)
{
    LIST_VALID(pList);
    ListNode *p;
    if (nIndex >= 0) {
        p = pList->pFirst;
        // The test uses the index before lowering it, so 2 steps twice. Running off the end leaves
        // p null, and Take turns that into 0.
        while (p && nIndex--)
            p = p->pNext;
    } else {
        p = pList->pLast;
        // Here the index is raised before the test: -1 becomes 0 and stays on the last node, -2
        // steps back once.
        while (p && ++nIndex)
            p = p->pPrev;
    }
    return Take(pList, p, nFlags);
}

uintptr_t ListSearch(List *pList, ListMatchProc pfnMatch, uintptr_t a, uintptr_t b, int nFlags)
{
    LIST_VALID(pList);
    LIST_CHECK(pfnMatch != nullptr, "((void *)0)!=pfnMatch");
    bool bBack = (nFlags & LIST_BACKWARD) != 0;
    for (ListNode *p = bBack ? pList->pLast : pList->pFirst; p; p = bBack ? p->pPrev : p->pNext) {
        if (pfnMatch(a, b, DataOf(pList, p)))
            return Take(pList, p, nFlags);
    }
    return 0;
}

uintptr_t ListTravel(List *pList, ListTravelProc pfnTravel, uintptr_t a, uintptr_t b, int nBackwards)
{
    LIST_VALID(pList);
    LIST_CHECK(pfnTravel != nullptr, "((void *)0)!=pfnTravel");
    if (!pList->pFirst) {
        pfnTravel(pList, a, b, 0);
        return 0;
    }
    // The next node is read after the call, from the current node or, when the
    // current one was removed, from the last node kept.
    ListNode *pKept = nullptr;
    if (!nBackwards) {
        ListNode *p = pList->pFirst;
        while (p) {
            int r = pfnTravel(pList, a, b, DataOf(pList, p));
            if (r == 0)
                return 0;
            LIST_CHECK(r != 1, "!\"invalid return code\"");
            if (r == 2) {
                // The removed node must not be read. If B goes from A, B, C, the kept node A
                // already points at C; with nothing kept, the new first node is next.
                p = pKept ? pKept->pNext : pList->pFirst;
            } else {
                pKept = p;
                p = p->pNext;
            }
        }
    } else {
        ListNode *p = pList->pLast;
        while (p) {
            // Read before the call, since the word is still needed as the result when the
            // traveller stops the walk.
            uintptr_t uData = DataOf(pList, p);
            int r = pfnTravel(pList, a, b, uData);
            if (r == 0)
                return uData;
            LIST_CHECK(r != 2, "!\"invalid return code\"");
            if (r == 1) {
                p = pKept ? pKept->pPrev : pList->pLast;
            } else {
                pKept = p;
                p = p->pPrev;
            }
        }
    }
    return 0;
}

uintptr_t ListGetData(List *pList, uintptr_t uKey)
{
    LIST_VALID(pList);
    LIST_CHECK(pList->pfnMapNode != nullptr, "(((void *)0)!=pList->pfnMapNode)");
    // Only the map is asked, so the word can be read and set whether or not the item is in a list
    // at the time.
    ListNode *p = pList->pfnMapNode(pList->uUser, uKey);
    LIST_CHECK(p != nullptr, "p");
    return p->uData;
}

void ListSetData(List *pList, uintptr_t uKey, uintptr_t uData)
{
    LIST_VALID(pList);
    LIST_CHECK(pList->pfnMapNode != nullptr, "(((void *)0)!=pList->pfnMapNode)");
    ListNode *p = pList->pfnMapNode(pList->uUser, uKey);
    LIST_CHECK(p != nullptr, "p");
    p->uData = uData;
}

int ListCount(const List *pList)
{
    LIST_CHECK(pList != nullptr, "pList || !\"invalid list\"");
    return pList->nCount;
}
