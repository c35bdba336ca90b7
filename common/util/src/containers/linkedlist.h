// Doubly linked list of opaque, pointer-sized data words whose behaviour is set
// by callbacks: how a node is obtained for a data word and given back, how two
// data words compare, and how a data word is released. The owner embeds the
// List in its own structure; the module never allocates the list itself.
//
// Two modes:
// - node mode (after ListInit): a separate ListNode is obtained for each data
//   word through the new-node routine; a data word's node is found by a linear
//   search with the compare routine;
// - map mode: the item carries its node inside itself; pfnMapNode / pfnMapData
//   convert between the two and nothing is allocated. The node's uData word is
//   then free for the owner's use (ListGetData / ListSetData).
//
// No locking inside: each owner guards its lists. Broken invariants (a null
// list, a node already in a list, an item of another list, ...) abort with a
// message naming the check.
#ifndef MORU_LINKEDLIST_H
#define MORU_LINKEDLIST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct List List;
typedef struct ListNode ListNode;

struct ListNode {
    ListNode *pPrev;  // towards the first node
    ListNode *pNext;  // towards the last node
    uintptr_t uData;  // the data word (node mode) or the owner's word (map mode)
    List *pList;      // the list holding the node; null while in none
};

// Releases a data word when a removal asks for it.
typedef void (*ListFreeDataProc)(uintptr_t uUser, uintptr_t uData);
// 0 equal, > 0 when a sorts after b, < 0 when before.
typedef int (*ListCompareProc)(uintptr_t uUser, uintptr_t a, uintptr_t b);
// Node mode: a node holding uData, or null when none can be had.
typedef ListNode *(*ListNewNodeProc)(uintptr_t uUser, uintptr_t uData);
typedef void (*ListFreeNodeProc)(uintptr_t uUser, ListNode *pNode);
// Map mode: the node inside an item, and the item of a node.
typedef ListNode *(*ListMapNodeProc)(uintptr_t uUser, uintptr_t uData);
typedef uintptr_t (*ListMapDataProc)(uintptr_t uUser, ListNode *pNode);
// ListSearch: nonzero when uData is the one looked for.
typedef int (*ListMatchProc)(uintptr_t a, uintptr_t b, uintptr_t uData);
// ListTravel: see there for the meaning of the result.
typedef int (*ListTravelProc)(List *pList, uintptr_t a, uintptr_t b, uintptr_t uData);

struct List {
    uintptr_t uUser;  // first argument of every callback
    ListNode *pLast;
    ListNode *pFirst;
    int nCount;       // linked nodes
    ListFreeDataProc pfnFreeData;  // may be null
    ListCompareProc pfnCompare;    // default: three-way compare of the words
    ListNewNodeProc pfnNewNode;    // node mode; default: zeroed heap node
    ListFreeNodeProc pfnFreeNode;  // node mode; default: free
    ListMapNodeProc pfnMapNode;    // map mode
    ListMapDataProc pfnMapData;    // map mode
};

// Flags of the operations that take or look at an item. In node mode an
// unlinked node always goes back to the free-node routine (the caller keeps
// the data word); releasing adds the free-data routine on the item.
enum {
    LIST_UNLINK = 1,   // unlink the node found
    LIST_RELEASE = 2,  // also release the item (free-data); implies LIST_UNLINK
    LIST_BACKWARD = 4  // ListSearch: from the last node towards the first
};

// Set-up.
void ListInit(List *pList, uintptr_t uUser);
// Sets the free-data routine (null: none); the compare routine only when non-null.
void ListSetProcs(List *pList, ListFreeDataProc pfnFreeData, ListCompareProc pfnCompare);
// Map mode with default maps: 0 = the item begins with its node (identity);
// 1 = the item begins with two nodes and this list uses the second
// (node at byte offset sizeof(ListNode)). Any other selector aborts.
void ListUsedDefMap(List *pList, int nSelector);
// Map mode with the caller's maps (both required); clears the node routines.
// Both null: back to node mode with the default node routines.
void ListMapProc(List *pList, ListMapNodeProc pfnMapNode, ListMapDataProc pfnMapData);
// Node mode with the caller's routines (both required); clears the maps.
// Both null: the default node routines.
void ListNodeProc(List *pList, ListNewNodeProc pfnNewNode, ListFreeNodeProc pfnFreeNode);
// Unlinks every node from the first to the last, releasing each (free-data on
// the item, then free-node on the node, each when set); the list is then empty.
// The routines and the user word stay. ListDestroy does the same.
void ListEmpty(List *pList);
void ListDestroy(List *pList);

// Adding: 1 linked, 0 when the new-node routine gave no node.
int ListAppend(List *pList, uintptr_t uData);
int ListPrepend(List *pList, uintptr_t uData);
// Links before (nAfter == 0) or after (nAfter != 0) the item uReferer, which
// must be in this list.
int ListInsert(List *pList, uintptr_t uData, uintptr_t uReferer, int nAfter);
// Inserts before the first item that compares greater than uData, else appends:
// items with equal keys keep their insertion order.
int ListSortInsert(List *pList, uintptr_t uData);

// Unlinks the item (node mode: the node nearest the end that compares equal),
// releasing it when nRelease != 0. 1 found, 0 not found (nothing changed).
int ListRemove(List *pList, uintptr_t uData, int nRelease);
void ListFree(List *pList, uintptr_t uData);
// 1 when the item is in the list; node mode searches from the first node when
// nForward != 0, else from the last.
int ListFind(List *pList, uintptr_t uData, int nForward);

// The first / last item, 0 for an empty list. With LIST_UNLINK the item is also
// unlinked; with LIST_RELEASE released (the word must not be used afterwards).
uintptr_t ListFirst(List *pList, int nFlags);
uintptr_t ListLast(List *pList, int nFlags);
// The item before / after uData (which must be in the list), 0 at the end;
// the flags apply to that neighbour.
uintptr_t ListPrev(List *pList, uintptr_t uData, int nFlags);
uintptr_t ListNext(List *pList, uintptr_t uData, int nFlags);
// Item by index: 0 first, 1 second, ...; -1 last, -2 the one before, ...;
// 0 when out of range. Flags as above.
uintptr_t ListItem(List *pList, int nIndex, int nFlags);
// The first item for which pfnMatch(a, b, item) is nonzero, walking forwards
// (backwards with LIST_BACKWARD); 0 when none. LIST_UNLINK / LIST_RELEASE apply
// to the item found.
uintptr_t ListSearch(List *pList, ListMatchProc pfnMatch, uintptr_t a, uintptr_t b, int nFlags);
// Calls pfnTravel(list, a, b, item) for each item; an empty list calls it once
// with item 0. The traveller may unlink (or release) the current item only.
// Forwards (nBackwards == 0): result 0 stops; 2 tells that the current item was
// removed; 1 aborts (invalid); anything else goes on. Returns 0.
// Backwards: result 0 stops and returns the current item; 1 tells that the
// current item was removed; 2 aborts (invalid); anything else goes on. The end
// of the walk returns 0.
uintptr_t ListTravel(List *pList, ListTravelProc pfnTravel, uintptr_t a, uintptr_t b, int nBackwards);
// Map mode only: the word kept in the node of item uKey.
uintptr_t ListGetData(List *pList, uintptr_t uKey);
void ListSetData(List *pList, uintptr_t uKey, uintptr_t uData);
int ListCount(const List *pList);

#ifdef __cplusplus
}
#endif

#endif
