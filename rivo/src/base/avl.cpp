#include "base/avl.h"

#include "base/invariant.h"

#include <stdlib.h>

namespace {

// The nodes passed from the root down to the current one; entry i-1 is the
// parent of entry i.
struct AvlPath {
    AvlNode *a[AVL_MAX_HEIGHT + 1];
    int n;
};

inline int Height(const AvlNode *p) { return p ? p->height : 0; }
inline int Max(int a, int b) { return a > b ? a : b; }
inline int Balance(const AvlNode *p) { return Height(p->left) - Height(p->right); }
inline void FixHeight(AvlNode *p) { p->height = Max(Height(p->left), Height(p->right)) + 1; }

inline int Compare(AvlCompareFn pfn, uintptr_t a, uintptr_t b) { return a == b ? 0 : pfn(a, b); }

int DefaultCompare(uintptr_t a, uintptr_t b)
{
    // Three-way, never a - b: the difference of two words overflows.
    intptr_t x = (intptr_t)a, y = (intptr_t)b;
    return (x > y) - (x < y);
}

AvlNode *DefaultAlloc(uintptr_t) { return (AvlNode *)calloc(1, sizeof(AvlNode)); }

int DefaultRelease(AvlNode *) { return 0; }

void ReleaseNode(AvlTree *tree, AvlNode *node)
{
    if (!tree->release(node))
        free(node);
}

void Push(AvlPath *path, AvlNode *p)
{
    RIVO_CHECK(path->n <= AVL_MAX_HEIGHT, "path deeper than AVL_MAX_HEIGHT");
    path->a[path->n++] = p;
}

// Records the search path for key; returns the compare result against the last
// node (0 = found), or 1 for an empty tree.
int SearchPath(const AvlTree *tree, uintptr_t key, AvlCompareFn pfn, AvlPath *path)
{
    path->n = 0;
    int c = 1;
    for (AvlNode *p = tree->root; p;) {
        Push(path, p);
        c = Compare(pfn, key, p->key);
        if (c == 0)
            break;
        p = c < 0 ? p->left : p->right;
    }
    return c;
}

// Path to an item that must be linked in the tree.
void ItemPath(const AvlTree *tree, AvlNode *item, AvlPath *path)
{
    RIVO_CHECK(item, "item");
    int c = SearchPath(tree, item->key, tree->compare, path);
    RIVO_CHECK(c == 0 && path->n > 0 && path->a[path->n - 1] == item, "stack[top]==item");
}

AvlNode *RotateLeft(AvlNode *x)
{
    AvlNode *y = x->right;
    x->right = y->left;
    y->left = x;
    FixHeight(x);
    FixHeight(y);
    return y;
}

AvlNode *RotateRight(AvlNode *x)
{
    AvlNode *y = x->left;
    x->left = y->right;
    y->right = x;
    FixHeight(x);
    FixHeight(y);
    return y;
}

// Puts node where old was: in old's parent (path entry i-1) or as the root.
void Relink(AvlTree *tree, AvlPath *path, int i, AvlNode *old, AvlNode *node)
{
    if (i == 0) {
        tree->root = node;
    } else {
        AvlNode *parent = path->a[i - 1];
        if (parent->left == old) {
            parent->left = node;
        } else {
            RIVO_CHECK(parent->right == old, "parent->right==item");
            parent->right = node;
        }
    }
    path->a[i] = node;
}

// Restores the balance of path entry i, whose balance left -1..1.
void RotateSubtree(AvlTree *tree, int nBalance, int i, AvlPath *path)
{
    AvlNode *item = path->a[i];
    AvlNode *top;
    if (nBalance < -1) {
        if (Balance(item->right) > 0)
            item->right = RotateRight(item->right);
        top = RotateLeft(item);
    } else {
        if (Balance(item->left) < 0)
            item->left = RotateLeft(item->left);
        top = RotateRight(item);
    }
    Relink(tree, path, i, item, top);
}

// Walks up from path entry i, fixing heights and balances, and stops where a
// subtree kept its height (nothing above it changed).
void Rebalance(AvlTree *tree, AvlPath *path, int i)
{
    for (; i >= 0; --i) {
        AvlNode *p = path->a[i];
        int nOld = p->height;
        FixHeight(p);
        int b = Balance(p);
        if (b < -1 || b > 1)
            RotateSubtree(tree, b, i, path);
        if (path->a[i]->height == nOld)
            break;
    }
}

// In-order iteration state: a stack of nodes still to visit, top = next.
struct AvlIter {
    AvlNode *a[AVL_MAX_HEIGHT + 1];
    int n;
};

void PushSpine(AvlIter *it, AvlNode *p, bool bDesc)
{
    for (; p; p = bDesc ? p->right : p->left) {
        RIVO_CHECK(it->n <= AVL_MAX_HEIGHT, "walk deeper than AVL_MAX_HEIGHT");
        it->a[it->n++] = p;
    }
}

// Rebuilds the iteration stack so that its top is next, after the tree changed.
void ResyncIter(const AvlTree *tree, AvlIter *it, AvlNode *next, bool bDesc)
{
    it->n = 0;
    for (AvlNode *p = tree->root; p;) {
        int c = Compare(tree->compare, next->key, p->key);
        if (bDesc)
            c = -c;
        if (c == 0) {
            RIVO_CHECK(p == next, "walk lost its next node");
            it->a[it->n++] = p;
            return;
        }
        if (c < 0) {
            RIVO_CHECK(it->n <= AVL_MAX_HEIGHT, "walk deeper than AVL_MAX_HEIGHT");
            it->a[it->n++] = p;
            p = bDesc ? p->right : p->left;
        } else {
            p = bDesc ? p->left : p->right;
        }
    }
    RIVO_CHECK(0, "visitor removed a node other than its own");
}

AvlNode *InOrder(AvlTree *tree, AvlNode *start, AvlVisitFn pfnVisit, void *pContext, bool bDesc)
{
    if (!start)
        start = tree->root;
    if (!start)
        return nullptr;
    // The first node after start's subtree; the walk ends there even when the
    // visitor's changes make the stack hold nodes outside the subtree.
    AvlNode *pEnd = nullptr;
    if (start != tree->root) {
        AvlNode *pLast = bDesc ? AvlMin(start) : AvlMax(start);
        pEnd = bDesc ? AvlPrev(tree, pLast) : AvlNext(tree, pLast);
    }
    AvlIter it;
    it.n = 0;
    PushSpine(&it, start, bDesc);
    while (it.n > 0 && it.a[it.n - 1] != pEnd) {
        AvlNode *cur = it.a[--it.n];
        PushSpine(&it, bDesc ? cur->left : cur->right, bDesc);
        AvlNode *next = it.n > 0 ? it.a[it.n - 1] : nullptr;
        unsigned int nStamp = tree->stamp;
        if (!pfnVisit(pContext, cur))
            return cur;
        if (tree->stamp != nStamp) {
            if (!next)
                break;
            ResyncIter(tree, &it, next, bDesc);
        }
    }
    return nullptr;
}

// Visits the nodes nDepth levels below p (0 = p), left to right, without any
// allocation. Returns the node at which the visitor stopped, or null.
AvlNode *VisitLevel(AvlNode *p, int nDepth, AvlVisitFn pfnVisit, void *pContext, bool *pbAny)
{
    if (!p)
        return nullptr;
    if (nDepth == 0) {
        *pbAny = true;
        return pfnVisit(pContext, p) ? nullptr : p;
    }
    AvlNode *r = VisitLevel(p->left, nDepth - 1, pfnVisit, pContext, pbAny);
    return r ? r : VisitLevel(p->right, nDepth - 1, pfnVisit, pContext, pbAny);
}

} // namespace

void AvlInit(AvlTree *tree, AvlReleaseFn pfnRelease)
{
    tree->root = nullptr;
    tree->flags = 0;
    tree->release = pfnRelease ? pfnRelease : DefaultRelease;
    tree->alloc = DefaultAlloc;
    tree->compare = DefaultCompare;
    tree->count = 0;
    tree->stamp = 0;
}

void AvlClear(AvlTree *tree)
{
    // Rotating left children up turns the tree into a right spine that can be
    // released node by node: no stack, and a node is never touched after its
    // release.
    AvlNode *p = tree->root;
    tree->root = nullptr;
    while (p) {
        if (p->left) {
            AvlNode *l = p->left;
            p->left = l->right;
            l->right = p;
            p = l;
        } else {
            AvlNode *next = p->right;
            ReleaseNode(tree, p);
            p = next;
        }
    }
    tree->count = 0;
    tree->stamp++;
}

size_t AvlCount(const AvlTree *tree) { return tree->count; }

unsigned int AvlSetFlags(AvlTree *tree, unsigned int bits) { return tree->flags |= bits; }
unsigned int AvlClearFlags(AvlTree *tree, unsigned int bits) { return tree->flags &= ~bits; }
unsigned int AvlTestFlags(const AvlTree *tree, unsigned int bits) { return tree->flags & bits; }
unsigned int AvlToggleFlags(AvlTree *tree, unsigned int bits) { return tree->flags ^= bits; }

AvlNode *AvlFind(const AvlTree *tree, uintptr_t key, AvlCompareFn pfnCompare)
{
    AvlCompareFn pfn = pfnCompare ? pfnCompare : tree->compare;
    for (AvlNode *p = tree->root; p;) {
        int c = Compare(pfn, key, p->key);
        if (c == 0)
            return p;
        p = c < 0 ? p->left : p->right;
    }
    return nullptr;
}

uintptr_t AvlGet(const AvlTree *tree, uintptr_t key)
{
    AvlNode *p = AvlFind(tree, key, nullptr);
    return p ? p->value : 0;
}

AvlNode *AvlFindNearest(const AvlTree *tree, uintptr_t key)
{
    AvlNode *pLast = nullptr;
    for (AvlNode *p = tree->root; p;) {
        pLast = p;
        int c = Compare(tree->compare, key, p->key);
        if (c == 0)
            break;
        p = c < 0 ? p->left : p->right;
    }
    return pLast;
}

AvlNode *AvlMin(AvlNode *node)
{
    if (node)
        while (node->left)
            node = node->left;
    return node;
}

AvlNode *AvlMax(AvlNode *node)
{
    if (node)
        while (node->right)
            node = node->right;
    return node;
}

namespace {
struct ItemCount {
    long nLeft;
};
int OnItem(void *pContext, AvlNode *)
{
    return --static_cast<ItemCount *>(pContext)->nLeft > 0;
}
} // namespace

AvlNode *AvlItem(const AvlTree *tree, long nIndex)
{
    if (nIndex == 0)
        nIndex = 1;
    unsigned long nAbs = nIndex > 0 ? (unsigned long)nIndex : 0ul - (unsigned long)nIndex;
    if (nAbs > tree->count)
        return nullptr;
    if (nAbs == 1)
        return nIndex > 0 ? AvlMin(tree->root) : AvlMax(tree->root);
    ItemCount ic{(long)nAbs};
    AvlTree *t = const_cast<AvlTree *>(tree); // the visitor changes nothing
    return nIndex > 0 ? AvlTraverseInOrder(t, nullptr, OnItem, &ic)
                      : AvlTraverseInOrderDesc(t, nullptr, OnItem, &ic);
}

AvlNode *AvlParent(const AvlTree *tree, AvlNode *item, int nLevels)
{
    AvlPath path;
    ItemPath(tree, item, &path);
    int i = path.n - 1 - nLevels;
    if (nLevels < 0 || i < 0)
        return nullptr;
    return path.a[i];
}

AvlNode *AvlNext(const AvlTree *tree, AvlNode *item)
{
    AvlPath path;
    ItemPath(tree, item, &path);
    if (item->right)
        return AvlMin(item->right);
    for (int i = path.n - 1; i > 0; --i)
        if (path.a[i - 1]->left == path.a[i])
            return path.a[i - 1];
    return nullptr;
}

AvlNode *AvlPrev(const AvlTree *tree, AvlNode *item)
{
    AvlPath path;
    ItemPath(tree, item, &path);
    if (item->left)
        return AvlMax(item->left);
    for (int i = path.n - 1; i > 0; --i)
        if (path.a[i - 1]->right == path.a[i])
            return path.a[i - 1];
    return nullptr;
}

int AvlDepth(const AvlTree *tree, AvlNode *item)
{
    AvlPath path;
    ItemPath(tree, item, &path);
    return path.n;
}

int AvlAdd(AvlTree *tree, AvlNode *node)
{
    node->left = node->right = nullptr;
    node->height = 1;
    if (!tree->root) {
        tree->root = node;
        tree->count = 1;
        tree->stamp++;
        return 1;
    }
    AvlPath path;
    int c = SearchPath(tree, node->key, tree->compare, &path);
    int top = path.n - 1;
    AvlNode *p = path.a[top];
    if (c == 0) {
        // A duplicate: refused unless replacing, never fatal (request headers
        // from the network may repeat a name).
        if (!(tree->flags & AVL_REPLACE))
            return 0;
        node->left = p->left;
        node->right = p->right;
        node->height = p->height;
        Relink(tree, &path, top, p, node);
        tree->stamp++;
        ReleaseNode(tree, p);
        return 1;
    }
    if (c < 0) {
        RIVO_CHECK(!p->left, "!p->left");
        p->left = node;
    } else {
        RIVO_CHECK(!p->right, "!p->right");
        p->right = node;
    }
    tree->count++;
    tree->stamp++;
    Rebalance(tree, &path, top);
    return 1;
}

AvlNode *AvlInsert(AvlTree *tree, uintptr_t key, uintptr_t value)
{
    AvlNode *node = tree->alloc(key);
    if (!node)
        return nullptr;
    node->key = key;
    node->value = value;
    if (!AvlAdd(tree, node)) {
        ReleaseNode(tree, node);
        return nullptr;
    }
    return node;
}

AvlNode *AvlSet(AvlTree *tree, uintptr_t key, uintptr_t value)
{
    unsigned int nOld = tree->flags;
    tree->flags |= AVL_REPLACE;
    AvlNode *node = AvlInsert(tree, key, value);
    tree->flags = nOld;
    return node;
}

AvlNode *AvlRemove(AvlTree *tree, uintptr_t key, int bRelease)
{
    AvlPath path;
    if (!tree->root || SearchPath(tree, key, tree->compare, &path) != 0)
        return nullptr;
    int t = path.n - 1;
    AvlNode *item = path.a[t];
    if (!item->left || !item->right) {
        Relink(tree, &path, t, item, item->left ? item->left : item->right);
        path.n = t;
    } else {
        // Take the replacement from the higher side so that side shrinks.
        bool bSucc = Height(item->right) > Height(item->left);
        AvlNode *p = bSucc ? item->right : item->left;
        for (;;) {
            Push(&path, p);
            AvlNode *q = bSucc ? p->left : p->right;
            if (!q)
                break;
            p = q;
        }
        AvlNode *repl = p;
        int r = path.n - 1;
        AvlNode *parent = path.a[r - 1];
        AvlNode *rest = bSucc ? repl->right : repl->left;
        if (parent == item) {
            if (bSucc)
                item->right = rest;
            else
                item->left = rest;
        } else if (bSucc) {
            RIVO_CHECK(parent->left == repl, "p->left==item");
            parent->left = rest;
        } else {
            RIVO_CHECK(parent->right == repl, "p->right==item");
            parent->right = rest;
        }
        repl->left = item->left;
        repl->right = item->right;
        repl->height = item->height;
        Relink(tree, &path, t, item, repl);
        path.n = r; // the replacement's former position is gone
    }
    tree->count--;
    tree->stamp++;
    if (path.n > 0)
        Rebalance(tree, &path, path.n - 1);
    if (bRelease)
        ReleaseNode(tree, item);
    return item;
}

AvlNode *AvlTraverseInOrder(AvlTree *tree, AvlNode *start, AvlVisitFn pfnVisit, void *pContext)
{
    return InOrder(tree, start, pfnVisit, pContext, false);
}

AvlNode *AvlTraverseInOrderDesc(AvlTree *tree, AvlNode *start, AvlVisitFn pfnVisit, void *pContext)
{
    return InOrder(tree, start, pfnVisit, pContext, true);
}

AvlNode *AvlTraverseWide(AvlTree *tree, AvlNode *start, AvlVisitFn pfnVisit, void *pContext)
{
    if (!start)
        start = tree->root;
    if (!start)
        return nullptr;
    unsigned int nStamp = tree->stamp;
    // Every node enters the queue once, so the node count bounds it.
    size_t nCap = tree->count ? tree->count : 1;
    AvlNode **q = (AvlNode **)malloc(nCap * sizeof(AvlNode *));
    if (!q) {
        // Out of memory: visit level by level from the top instead (no
        // allocation; each level costs a walk of the levels above it).
        for (int d = 0; d < start->height; ++d) {
            bool bAny = false;
            AvlNode *r = VisitLevel(start, d, pfnVisit, pContext, &bAny);
            if (r)
                return r;
            RIVO_CHECK(tree->stamp == nStamp, "tree changed during a walk");
            if (!bAny)
                break;
        }
        return nullptr;
    }
    size_t nHead = 0, nTail = 0;
    q[nTail++] = start;
    AvlNode *pStop = nullptr;
    while (nHead < nTail) {
        AvlNode *p = q[nHead++];
        if (!pfnVisit(pContext, p)) {
            pStop = p;
            break;
        }
        RIVO_CHECK(tree->stamp == nStamp, "tree changed during a walk");
        RIVO_CHECK(nTail + (p->left != nullptr) + (p->right != nullptr) <= nCap, "node count");
        if (p->left)
            q[nTail++] = p->left;
        if (p->right)
            q[nTail++] = p->right;
    }
    free(q);
    return pStop;
}

namespace {
struct CopyState {
    AvlTree *dst;
    int bOk;
};
int OnCopy(void *pContext, AvlNode *src)
{
    CopyState *s = static_cast<CopyState *>(pContext);
    AvlNode *n = s->dst->alloc(src->key);
    if (!n) {
        s->bOk = 0;
        return 0;
    }
    n->key = src->key;
    n->value = src->value;
    if (!AvlAdd(s->dst, n)) {
        ReleaseNode(s->dst, n);
        s->bOk = 0;
        return 0;
    }
    return 1;
}

// Height of the subtree, or -1 with *ppBad set. lo/hi bound the keys.
int CheckNode(const AvlTree *tree, AvlNode *p, AvlNode *lo, AvlNode *hi, int nDepth, AvlNode **ppBad)
{
    if (!p)
        return 0;
    if (nDepth > AVL_MAX_HEIGHT || (lo && Compare(tree->compare, lo->key, p->key) >= 0) ||
        (hi && Compare(tree->compare, p->key, hi->key) >= 0)) {
        *ppBad = p;
        return -1;
    }
    int hl = CheckNode(tree, p->left, lo, p, nDepth + 1, ppBad);
    if (hl < 0)
        return -1;
    int hr = CheckNode(tree, p->right, p, hi, nDepth + 1, ppBad);
    if (hr < 0)
        return -1;
    if (p->height != Max(hl, hr) + 1 || hl - hr < -1 || hl - hr > 1) {
        *ppBad = p;
        return -1;
    }
    return p->height;
}
} // namespace

int AvlCopy(AvlTree *dst, const AvlTree *src)
{
    // Breadth-first: a parent is added before its children.
    CopyState s{dst, 1};
    AvlTraverseWide(const_cast<AvlTree *>(src), nullptr, OnCopy, &s);
    return s.bOk;
}

AvlNode *AvlCheckBalance(const AvlTree *tree)
{
    AvlNode *pBad = nullptr;
    CheckNode(tree, tree->root, nullptr, nullptr, 1, &pBad);
    return pBad;
}
