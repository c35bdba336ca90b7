// Height-balanced binary search tree of key/value words. The server keeps its
// lookup tables in it (ports and sessions by socket, programs by name, request
// headers by name). Walks keep their path on a fixed stack, nodes have no parent
// pointer. Not locked: a tree belongs to one thread.
#ifndef RIVO_AVL_H
#define RIVO_AVL_H

#include <stddef.h>
#include <stdint.h>

// No AVL tree that fits in memory gets this deep (height 64 needs more than
// 10^13 nodes), so the fixed path stacks never overflow.
#define AVL_MAX_HEIGHT 64

// Flags word: adding a key that is present replaces the old node.
#define AVL_REPLACE 0x1u

struct AvlNode {
    AvlNode *left;
    AvlNode *right;
    int height; // a leaf has 1, an absent child counts 0
    uintptr_t key;
    uintptr_t value;
};

// Signed three-way comparison of two keys (< 0: a before b).
typedef int (*AvlCompareFn)(uintptr_t a, uintptr_t b);
// A new node for the key (key and value are set by the caller), or null.
typedef AvlNode *(*AvlAllocFn)(uintptr_t key);
// Nonzero when the routine took the node over; with 0 the tree frees it (free()).
typedef int (*AvlReleaseFn)(AvlNode *node);
// Called for each node of a walk; 0 stops the walk.
typedef int (*AvlVisitFn)(void *pContext, AvlNode *node);

struct AvlTree {
    AvlNode *root;
    unsigned int flags;
    AvlReleaseFn release;
    AvlAllocFn alloc;
    AvlCompareFn compare;
    size_t count;       // nodes linked
    unsigned int stamp; // changes with every link or unlink (walks notice changes)
};

// Zeroes the tree and installs the default routines: calloc'ed nodes, a signed
// three-way comparison of the key words, and pfnRelease (null: the tree frees).
void AvlInit(AvlTree *tree, AvlReleaseFn pfnRelease);
// Releases every node; the tree is empty afterwards and can be used again.
void AvlClear(AvlTree *tree);
size_t AvlCount(const AvlTree *tree);

unsigned int AvlSetFlags(AvlTree *tree, unsigned int bits);    // returns the new flags
unsigned int AvlClearFlags(AvlTree *tree, unsigned int bits);  // returns the new flags
unsigned int AvlTestFlags(const AvlTree *tree, unsigned int bits); // the bits set
unsigned int AvlToggleFlags(AvlTree *tree, unsigned int bits); // returns the new flags

// Lookup. pfnCompare null: the tree's routine. Identical key words are equal
// without calling the routine.
AvlNode *AvlFind(const AvlTree *tree, uintptr_t key, AvlCompareFn pfnCompare);
uintptr_t AvlGet(const AvlTree *tree, uintptr_t key); // the value, 0 when absent
// The node with the key, or the node where the search ended; null for an empty tree.
AvlNode *AvlFindNearest(const AvlTree *tree, uintptr_t key);
AvlNode *AvlMin(AvlNode *node); // leftmost below node (node itself if none); null for null
AvlNode *AvlMax(AvlNode *node);
// 0 and 1: the smallest node, n: the n-th smallest; -1 the largest, -n the n-th
// largest; null out of range.
AvlNode *AvlItem(const AvlTree *tree, long nIndex);
// item must be linked in the tree (checked: a broken invariant otherwise).
AvlNode *AvlParent(const AvlTree *tree, AvlNode *item, int nLevels); // 1 = parent; null above root
AvlNode *AvlPrev(const AvlTree *tree, AvlNode *item); // null at the ends
AvlNode *AvlNext(const AvlTree *tree, AvlNode *item);
int AvlDepth(const AvlTree *tree, AvlNode *item); // root = 1

// Links a node that holds key and value. 1 linked. A present key: with
// AVL_REPLACE the node takes the old node's place and the old one is released
// (1); without it the tree is unchanged and the result is 0 (the node stays the
// caller's).
int AvlAdd(AvlTree *tree, AvlNode *node);
// Allocates and links a node; the node, or null when allocation failed or the
// key is present without AVL_REPLACE (the new node is then released).
AvlNode *AvlInsert(AvlTree *tree, uintptr_t key, uintptr_t value);
// AvlInsert with AVL_REPLACE for this call: a present key gets a new node.
AvlNode *AvlSet(AvlTree *tree, uintptr_t key, uintptr_t value);
// Unlinks the node with the key and, when bRelease, releases it. Returns the
// node (not to be touched after release), or null when the key is absent.
AvlNode *AvlRemove(AvlTree *tree, uintptr_t key, int bRelease);

// Walks of the subtree below start (null: the whole tree). Each returns the node
// at which the visitor returned 0, or null when the walk completed.
// In-order walks allow the visitor to remove (and release) the node it is given
// and to add nodes (added nodes may or may not be visited); it must not remove
// any other node. The wide walk must not change the tree (checked).
AvlNode *AvlTraverseInOrder(AvlTree *tree, AvlNode *start, AvlVisitFn pfnVisit, void *pContext);
AvlNode *AvlTraverseInOrderDesc(AvlTree *tree, AvlNode *start, AvlVisitFn pfnVisit, void *pContext);
// Breadth-first, level by level, left before right. Its queue is sized by the
// node count; when it cannot be allocated the walk does not run and returns start.
AvlNode *AvlTraverseWide(AvlTree *tree, AvlNode *start, AvlVisitFn pfnVisit, void *pContext);

// Copies every node of src into dst (dst's allocation routine, same key and
// value). 1 all copied; 0 when a node could not be allocated or added.
int AvlCopy(AvlTree *dst, const AvlTree *src);
// Checks heights, balances and key order. Null when the tree is sound, else the
// first node found wrong.
AvlNode *AvlCheckBalance(const AvlTree *tree);

#endif
