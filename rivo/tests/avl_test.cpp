/*
 * Checks the AVL tree against independent references: a std::map driven by the same random
 * operations, and plain walks written here over the same nodes. Tests fill a Tree, change it
 * through the Avl calls, then compare counts, order and AvlCheckBalance, which gives null for a
 * sound tree and the damaged node otherwise. Collect turns a walk into a vector of node pointers,
 * so orders are compared by identity and not just by key. Further tests cover custom comparison,
 * nodes owned by the caller, changes made from inside a visitor, and the process abort on a broken
 * invariant.
 */
#include "base/avl.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <strings.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

// The key is signed because the tree's default order is signed: as an unsigned word, -1 would sort
// last here and the in-order comparison would fail.
typedef std::map<intptr_t, uintptr_t> Model;

// A null start walks the whole tree; otherwise just the subtree below start is collected.
std::vector<AvlNode *> Collect(AvlTree *t, AvlNode *(*walk)(AvlTree *, AvlNode *, AvlVisitFn, void *),
                               AvlNode *start = nullptr)
{
    std::vector<AvlNode *> v;
    // The lambda captures nothing, so it converts to a plain function pointer, and the vector
    // travels through the context argument. Returning 1 keeps the walk going; 0 would stop it.
    walk(t, start, [](void *c, AvlNode *n) { static_cast<std::vector<AvlNode *> *>(c)->push_back(n); return 1; }, &v);
    return v;
}

// Reference orders by plain recursion.
void RefIn(AvlNode *n, bool desc, std::vector<AvlNode *> &v)
{
    if (!n)
        return;
    // Descending order swaps the sides: the larger keys on the right come out before the node, the
    // smaller ones after it.
    RefIn(desc ? n->right : n->left, desc, v);
    v.push_back(n);
    RefIn(desc ? n->left : n->right, desc, v);
}

// Level order with the vector as its own queue: i is the read position and children are appended
// behind it. A root 2 with children 1 and 3 gives 2, 1, 3. The loop indexes instead of using
// iterators because push_back may move the storage.
std::vector<AvlNode *> RefWide(AvlNode *n)
{
    std::vector<AvlNode *> v;
    if (n)
        v.push_back(n);
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i]->left)
            v.push_back(v[i]->left);
        if (v[i]->right)
            v.push_back(v[i]->right);
    }
    return v;
}

// Full comparison of contents in both directions. A failed ASSERT returns from this helper alone;
// the calling test continues.
void ExpectSame(AvlTree *t, const Model &m)
{
    ASSERT_EQ(AvlCheckBalance(t), nullptr);
    ASSERT_EQ(AvlCount(t), m.size());
    std::vector<AvlNode *> v = Collect(t, AvlTraverseInOrder);
    // Must hold before the loop, which indexes v by the position in the map.
    ASSERT_EQ(v.size(), m.size());
    size_t i = 0;
    for (auto &kv : m) {
        ASSERT_EQ((intptr_t)v[i]->key, kv.first);
        ASSERT_EQ(v[i]->value, kv.second);
        ++i;
    }
    std::vector<AvlNode *> d = Collect(t, AvlTraverseInOrderDesc);
    ASSERT_EQ(d, std::vector<AvlNode *>(v.rbegin(), v.rend()));
}

// Clearing in the destructor also covers tests that return early through a failed ASSERT.
struct Tree {
    AvlTree t;
    explicit Tree(AvlReleaseFn r = nullptr) { AvlInit(&t, r); }
    ~Tree() { AvlClear(&t); }
};

} // namespace

// Random operations against std::map, with the balance checked after each.
// Keys include both ends of the word range, where a subtracting comparison fails.
TEST(Avl, RandomizedAgainstStdMap)
{
    // Fixed seeds make a failure repeatable; the message below names the seed and step to rerun.
    for (unsigned seed = 1; seed <= 6; ++seed) {
        std::mt19937 rng(seed);
        Tree tr;
        Model m;
        // 300 draws from -200 to 199 plus four extremes. With at most 304 distinct keys and 4000
        // steps, a pool entry comes up about 13 times, so duplicates, replacements and removals of
        // absent keys really occur.
        std::vector<intptr_t> keys;
        for (int i = 0; i < 300; ++i)
            keys.push_back((intptr_t)(rng() % 400) - 200);
        keys.push_back(INTPTR_MIN);
        keys.push_back(INTPTR_MAX);
        keys.push_back(INTPTR_MIN + 1);
        keys.push_back(INTPTR_MAX - 1);
        for (int step = 0; step < 4000; ++step) {
            intptr_t k = keys[rng() % keys.size()];
            uintptr_t v = rng();
            // Taken before the switch, since the cases below change the model.
            bool bPresent = m.count(k) != 0;
            // Cases 0 and 1 can add a key, 2 and 3 can remove one. The equal odds keep roughly
            // half the pool present, so both outcomes of a lookup are exercised.
            switch (rng() % 6) {
            case 0: { // insert refuses a duplicate and leaves the old value
                AvlNode *n = AvlInsert(&tr.t, (uintptr_t)k, v);
                ASSERT_EQ(n != nullptr, !bPresent);
                if (!bPresent)
                    m[k] = v;
                break;
            }
            case 1: { // set replaces
                ASSERT_NE(AvlSet(&tr.t, (uintptr_t)k, v), nullptr);
                m[k] = v;
                // AvlSet must not leave replace mode on, or a later AvlInsert of a present key
                // would overwrite it instead of being refused.
                ASSERT_EQ(AvlTestFlags(&tr.t, AVL_REPLACE), 0u);
                break;
            }
            case 2:
            case 3: {
                AvlNode *n = AvlRemove(&tr.t, (uintptr_t)k, 1);
                ASSERT_EQ(n != nullptr, bPresent);
                // Erasing an absent key does nothing, which matches AvlRemove returning null.
                m.erase(k);
                break;
            }
            case 4: {
                AvlNode *n = AvlFind(&tr.t, (uintptr_t)k, nullptr);
                ASSERT_EQ(n != nullptr, bPresent);
                // The conditional matters: m[k] on an absent key would add it to the model. AvlGet
                // reports an absent key as 0.
                ASSERT_EQ(AvlGet(&tr.t, (uintptr_t)k), bPresent ? m[k] : 0u);
                if (n) {
                    auto it = m.find(k);
                    AvlNode *nx = AvlNext(&tr.t, n), *pv = AvlPrev(&tr.t, n);
                    auto itn = std::next(it);
                    // The last key has no successor, so a null from AvlNext must coincide with the
                    // map's end.
                    ASSERT_EQ(nx == nullptr, itn == m.end());
                    if (nx) {
                        ASSERT_EQ((intptr_t)nx->key, itn->first);
                    }
                    ASSERT_EQ(pv == nullptr, it == m.begin());
                    // std::prev may not be applied to begin(), so it is evaluated only when a
                    // predecessor was found.
                    if (pv) {
                        ASSERT_EQ((intptr_t)pv->key, std::prev(it)->first);
                    }
                    // Depth counts the root as 1, so depth - 1 steps up from a node reach the
                    // root. For the root itself that is 0 steps and gives the node back; one step
                    // more, as checked next, runs off the top and gives null.
                    ASSERT_EQ(AvlParent(&tr.t, n, AvlDepth(&tr.t, n) - 1), tr.t.root);
                    ASSERT_EQ(AvlParent(&tr.t, n, AvlDepth(&tr.t, n)), nullptr);
                } else {
                    AvlNode *near = AvlFindNearest(&tr.t, (uintptr_t)k);
                    ASSERT_EQ(near == nullptr, m.empty());
                    if (near) { // the search ends where a child is missing
                        ASSERT_TRUE(!near->left || !near->right);
                    }
                }
                break;
            }
            default: {
                // Also keeps the modulo below from dividing by zero. The break leaves the switch,
                // not the step loop, so the checks after it still run.
                if (m.empty()) {
                    ASSERT_EQ(AvlItem(&tr.t, 1), nullptr);
                    break;
                }
                // Ranks run from 1 to the size, hence i - 1 when advancing the iterator. Negative
                // ranks count from the largest key, so -1 is compared with rbegin().
                long i = (long)(rng() % m.size()) + 1;
                auto it = m.begin();
                std::advance(it, i - 1);
                ASSERT_EQ((intptr_t)AvlItem(&tr.t, i)->key, it->first);
                auto rit = m.rbegin();
                std::advance(rit, i - 1);
                ASSERT_EQ((intptr_t)AvlItem(&tr.t, -i)->key, rit->first);
                break;
            }
            }
            ASSERT_EQ(AvlCheckBalance(&tr.t), nullptr) << "seed " << seed << " step " << step;
            ASSERT_EQ(AvlCount(&tr.t), m.size());
            // Steps 0, 97, up to 3977 give 42 full comparisons per seed; between them the balance
            // and count checks stand alone.
            if (step % 97 == 0)
                ExpectSame(&tr.t, m);
        }
        ExpectSame(&tr.t, m);
    }
}

TEST(Avl, AscendingKeysStayShallow)
{
    Tree tr;
    for (uintptr_t k = 1; k <= 1000; ++k)
        ASSERT_NE(AvlInsert(&tr.t, k, k * 10), nullptr);
    // A thousand nodes need at least 10 levels, since 9 hold 511. Without rotations ascending keys
    // would form a chain 1000 deep. The AVL rule alone would permit 14, so the limit here is
    // tighter than the general one.
    EXPECT_LE(tr.t.root->height, 11);
    EXPECT_EQ(AvlCheckBalance(&tr.t), nullptr);
    EXPECT_EQ(AvlCount(&tr.t), 1000u);
}

TEST(Avl, SetKeepsCountAndRemoveEdges)
{
    // Inserting 2, 1, 3 puts 2 on top with two children, so removing the root below exercises the
    // case where another node has to take its place.
    Tree tr;
    AvlInsert(&tr.t, 2, 20);
    AvlInsert(&tr.t, 1, 10);
    AvlInsert(&tr.t, 3, 30);
    ASSERT_NE(AvlSet(&tr.t, 2, 99), nullptr);
    EXPECT_EQ(AvlCount(&tr.t), 3u);
    EXPECT_EQ(AvlGet(&tr.t, 2), 99u);
    EXPECT_EQ(AvlRemove(&tr.t, 7, 1), nullptr);
    // Copied out first, because the root node must not be read once it has been removed.
    uintptr_t root = tr.t.root->key;
    ASSERT_NE(AvlRemove(&tr.t, root, 1), nullptr);
    EXPECT_EQ(AvlCount(&tr.t), 2u);
    EXPECT_EQ(AvlCheckBalance(&tr.t), nullptr);
    EXPECT_EQ(AvlFind(&tr.t, root, nullptr), nullptr);

    // Replace mode as a tree flag.
    AvlSetFlags(&tr.t, AVL_REPLACE);
    // Key 1 is still present, so success here means its value was replaced.
    EXPECT_NE(AvlInsert(&tr.t, 1, 11), nullptr);
    EXPECT_EQ(AvlGet(&tr.t, 1), 11u);
    // The result is the flag's state after the toggle: it was on, so 0 means off, and the next
    // insert is refused again.
    EXPECT_EQ(AvlToggleFlags(&tr.t, AVL_REPLACE), 0u);
    EXPECT_EQ(AvlInsert(&tr.t, 1, 12), nullptr);
    EXPECT_EQ(AvlGet(&tr.t, 1), 11u);
    EXPECT_EQ(AvlClearFlags(&tr.t, AVL_REPLACE), 0u);
}

TEST(Avl, CaselessNames)
{
    Tree tr;
    // Set before the first insert, since nodes already placed under another order would not be
    // found. Keys are then string pointers held as words; the literals used here live as long as
    // the program.
    tr.t.compare = [](uintptr_t a, uintptr_t b) { return strcasecmp((const char *)a, (const char *)b); };
    const char *names[] = {"CSeq", "Content-Length", "Session", "Transport", "User-Agent"};
    for (const char *n : names)
        ASSERT_NE(AvlInsert(&tr.t, (uintptr_t)n, (uintptr_t)n), nullptr);
    // A different pointer and different case: the match is by text, and the node found still
    // carries the original spelling as its value.
    AvlNode *p = AvlFind(&tr.t, (uintptr_t) "cseq", nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ((const char *)p->value, "CSeq");
    EXPECT_EQ(AvlGet(&tr.t, (uintptr_t) "TRANSPORT"), (uintptr_t)names[3]);
    // A repeated header name replaces through AvlSet and is refused by AvlInsert.
    EXPECT_EQ(AvlInsert(&tr.t, (uintptr_t) "session", 1), nullptr);
    EXPECT_NE(AvlSet(&tr.t, (uintptr_t) "session", 2), nullptr);
    EXPECT_EQ(AvlGet(&tr.t, (uintptr_t) "SESSION"), 2u);
    EXPECT_EQ(AvlCount(&tr.t), 5u);
    // A lookup with its own comparison routine.
    auto exact = [](uintptr_t a, uintptr_t b) { return strcmp((const char *)a, (const char *)b); };
    // A routine passed to AvlFind must lead down the same path as the tree's own order. The two
    // orders differ here, as strcmp puts CSeq before Content-Length and strcasecmp after it, but
    // User-Agent sorts last under both.
    EXPECT_EQ(AvlFind(&tr.t, (uintptr_t) "User-Agent", exact)->value, (uintptr_t)names[4]);
}

TEST(Avl, ItemIndexes)
{
    Tree tr;
    EXPECT_EQ(AvlItem(&tr.t, 0), nullptr);
    for (uintptr_t k = 10; k <= 50; k += 10)
        AvlInsert(&tr.t, k, 0);
    // Index 0 behaves like 1, negative indexes count from the end, and 6 or -6 fall outside the
    // five nodes. Key 0 can stand for no node because the stored keys start at 10.
    struct {
        long idx;
        uintptr_t key; // 0: none
    } cases[] = {{0, 10}, {1, 10}, {2, 20}, {5, 50}, {6, 0}, {-1, 50}, {-2, 40}, {-5, 10}, {-6, 0}};
    for (auto &c : cases) {
        AvlNode *n = AvlItem(&tr.t, c.idx);
        EXPECT_EQ(n ? n->key : 0, c.key) << c.idx;
    }
}

TEST(Avl, WalkOrdersAndStops)
{
    Tree tr;
    std::mt19937 rng(7);
    // Repeated draws are refused, so the tree may hold fewer than 500 nodes. That does no harm, as
    // the reference orders are read from the tree itself.
    for (int i = 0; i < 500; ++i)
        AvlInsert(&tr.t, rng() % 10000, 0);
    AvlNode *r = tr.t.root;
    std::vector<AvlNode *> v;
    RefIn(r, false, v);
    EXPECT_EQ(Collect(&tr.t, AvlTraverseInOrder), v);
    EXPECT_EQ(Collect(&tr.t, AvlTraverseWide), RefWide(r));

    // A subtree as start.
    AvlNode *sub = r->left;
    // RefIn appends, so the vector has to be emptied before each reuse.
    v.clear();
    RefIn(sub, false, v);
    EXPECT_EQ(Collect(&tr.t, AvlTraverseInOrder, sub), v);
    v.clear();
    RefIn(sub, true, v);
    EXPECT_EQ(Collect(&tr.t, AvlTraverseInOrderDesc, sub), v);
    EXPECT_EQ(Collect(&tr.t, AvlTraverseWide, sub), RefWide(sub));

    // Every walk returns the node at which the visitor said stop (the third).
    typedef AvlNode *(*Walk)(AvlTree *, AvlNode *, AvlVisitFn, void *);
    Walk walks[] = {AvlTraverseInOrder, AvlTraverseInOrderDesc, AvlTraverseWide};
    for (Walk w : walks) {
        std::vector<AvlNode *> all = Collect(&tr.t, w);
        int n = 0;
        // The visitor counts its calls and returns 1, 1, then 0, because 3 < 3 is false. A final
        // count of 3 shows that it was not called again after asking to stop.
        AvlNode *stop = w(&tr.t, nullptr, [](void *c, AvlNode *) { return (int)(++*static_cast<int *>(c) < 3); }, &n);
        EXPECT_EQ(stop, all[2]);
        EXPECT_EQ(n, 3);
    }
    Tree empty;
    for (Walk w : walks)
        EXPECT_EQ(w(&empty.t, nullptr, [](void *, AvlNode *) { return 0; }, nullptr), nullptr);
}

// In-order walks let the visitor remove the node it is given.
TEST(Avl, RemoveWhileWalking)
{
    // State shared with the visitor, which removes the node at each nth visit.
    struct Ctx {
        AvlTree *t;
        std::vector<uintptr_t> seen;
        int nth;
    };
    for (int desc = 0; desc < 2; ++desc) {
        for (int nth : {1, 2, 3}) { // remove every node, every second, every third
            Tree tr;
            std::mt19937 rng(11 + nth);
            std::set<uintptr_t> keys;
            // The set drops repeated draws, so the loop runs until there are exactly 700 distinct
            // keys. Its sorted order later serves as the expected order of visits.
            while (keys.size() < 700)
                keys.insert(rng() % 100000);
            for (uintptr_t k : keys)
                AvlInsert(&tr.t, k, 0);
            Ctx c{&tr.t, {}, nth};
            AvlVisitFn visit = [](void *p, AvlNode *n) {
                Ctx *c = static_cast<Ctx *>(p);
                // Recorded before the removal, after which n must not be read.
                c->seen.push_back(n->key);
                if (c->seen.size() % c->nth == 0) {
                    // EXPECT and not ASSERT: a failed ASSERT executes a plain return, which does
                    // not compile in a lambda that returns int.
                    EXPECT_NE(AvlRemove(c->t, n->key, 1), nullptr);
                }
                // Adding far outside the remaining range does not disturb the walk.
                if (c->seen.size() == 5)
                    AvlInsert(c->t, (uintptr_t)1 << 40, 0);
                return 1;
            };
            EXPECT_EQ(desc ? AvlTraverseInOrderDesc(&tr.t, nullptr, visit, &c)
                           : AvlTraverseInOrder(&tr.t, nullptr, visit, &c),
                      nullptr);
            // The added key is ahead of an ascending walk (visited) and behind a
            // descending one (not visited).
            std::vector<uintptr_t> expect(keys.begin(), keys.end());
            if (desc)
                std::reverse(expect.begin(), expect.end());
            else
                expect.push_back((uintptr_t)1 << 40);
            ASSERT_EQ(c.seen.size(), expect.size()) << desc << nth;
            EXPECT_EQ(c.seen, expect);
            EXPECT_EQ(AvlCheckBalance(&tr.t), nullptr);
            // The added key counts among the visits only when ascending. For nth 2 that is 701 / 2
            // = 350 removals, leaving 351. Descending with nth 1 removes 700 and leaves just the
            // added key.
            size_t nRemoved = c.seen.size() / nth;
            EXPECT_EQ(AvlCount(&tr.t), keys.size() + 1 - nRemoved);
        }
    }
}

TEST(Avl, RemoveWhileWalkingSubtree)
{
    Tree tr;
    for (uintptr_t k = 1; k <= 255; ++k)
        AvlInsert(&tr.t, k, 0);
    AvlNode *sub = tr.t.root->left;
    std::vector<AvlNode *> v;
    RefIn(sub, false, v);
    // Keys are copied before the walk because it removes the nodes that v points to.
    std::vector<uintptr_t> expect;
    for (AvlNode *n : v)
        expect.push_back(n->key);
    struct Ctx {
        AvlTree *t;
        std::vector<uintptr_t> seen;
    } c{&tr.t, {}};
    // The start node is itself removed on the way, and rebalancing can bring in nodes from outside
    // the subtree. The walk must neither skip a remaining key nor stray into the rest of the tree.
    AvlTraverseInOrder(&tr.t, sub, [](void *p, AvlNode *n) {
        Ctx *c = static_cast<Ctx *>(p);
        c->seen.push_back(n->key);
        AvlRemove(c->t, n->key, 1);
        return 1;
    }, &c);
    EXPECT_EQ(c.seen, expect); // the walk ends where the subtree ended
    EXPECT_EQ(AvlCount(&tr.t), 255 - expect.size());
    EXPECT_EQ(AvlCheckBalance(&tr.t), nullptr);
}

TEST(Avl, WideWalkOfLargeTree)
{
    Tree tr;
    // 7919 and 200003 share no factor, so k * 7919 % 200003 differs for each k below 200003:
    // 200000 scattered keys without a duplicate. For example, 25 gives 197975 and 26 gives 5891.
    for (uintptr_t k = 0; k < 200000; ++k)
        AvlInsert(&tr.t, k * 7919 % 200003, 0);
    std::vector<AvlNode *> v = Collect(&tr.t, AvlTraverseWide);
    EXPECT_EQ(v, RefWide(tr.t.root));
}

namespace {
// Nodes embedded in their owner; the release routine takes them over.
struct Owner {
    // Must stay the first member: TakeOver casts the node's address straight to its Owner.
    AvlNode node;
    int nReleased;
};
// Counts the release and returns 1 to say the node was taken over. Its memory belongs to the
// owners vector, so the tree must not free it.
int TakeOver(AvlNode *n)
{
    reinterpret_cast<Owner *>(n)->nReleased++;
    return 1;
}
} // namespace

TEST(Avl, ReleaseRoutineOwnsNodes)
{
    // Sized once and never resized, because the tree keeps addresses of its elements. It is
    // declared outside the block so that it outlives the tree.
    std::vector<Owner> owners(50);
    {
        Tree tr(TakeOver);
        for (size_t i = 0; i < owners.size(); ++i) {
            // The key is i % 25 and the value i, so owner 28 carries key 3 and competes with owner
            // 3.
            owners[i] = Owner{{nullptr, nullptr, 0, i % 25, i}, 0};
            // The second half repeats the keys of the first: refused, then replacing.
            int r = AvlAdd(&tr.t, &owners[i].node);
            EXPECT_EQ(r, i < 25 ? 1 : 0);
        }
        AvlSetFlags(&tr.t, AVL_REPLACE);
        for (size_t i = 25; i < 50; ++i)
            EXPECT_EQ(AvlAdd(&tr.t, &owners[i].node), 1);
        EXPECT_EQ(AvlCheckBalance(&tr.t), nullptr);
        // Replacing a key releases the node that held it, exactly once.
        for (size_t i = 0; i < 25; ++i)
            EXPECT_EQ(owners[i].nReleased, 1);
        // Key 3 now belongs to owner 28. With 0 as the last argument the node is handed back
        // without a call to the release routine.
        EXPECT_EQ(AvlRemove(&tr.t, 3, 0), &owners[28].node);
        EXPECT_EQ(owners[28].nReleased, 0);
        AvlClear(&tr.t);
        EXPECT_EQ(tr.t.root, nullptr);
    }
    // By now the tree was cleared twice, explicitly and by the destructor, so a count of 1 also
    // shows that the second clearing released nothing again. Owner 28 had already left the tree.
    for (size_t i = 25; i < 50; ++i)
        EXPECT_EQ(owners[i].nReleased, i == 28 ? 0 : 1);
}

TEST(Avl, CopyAndParents)
{
    Tree src, dst;
    // The offset of 1000 keeps value and key apart, so mixing them up in the copy would show.
    for (uintptr_t k = 1; k <= 100; ++k)
        AvlInsert(&src.t, k, k + 1000);
    ASSERT_EQ(AvlCopy(&dst.t, &src.t), 1);
    EXPECT_EQ(AvlCount(&dst.t), 100u);
    EXPECT_EQ(AvlCheckBalance(&dst.t), nullptr);
    for (uintptr_t k = 1; k <= 100; ++k)
        EXPECT_EQ(AvlGet(&dst.t, k), k + 1000);
    // Copying again meets every key present: refused.
    EXPECT_EQ(AvlCopy(&dst.t, &src.t), 0);
    EXPECT_EQ(AvlCount(&dst.t), 100u);

    AvlNode *root = src.t.root;
    EXPECT_EQ(AvlDepth(&src.t, root), 1);
    EXPECT_EQ(AvlParent(&src.t, root, 1), nullptr);
    EXPECT_EQ(AvlParent(&src.t, root->left, 1), root);
    EXPECT_EQ(AvlParent(&src.t, root->left->right, 2), root);
    EXPECT_EQ(AvlDepth(&src.t, root->left->right), 3);
    EXPECT_EQ(AvlMin(root)->key, 1u);
    EXPECT_EQ(AvlMax(root)->key, 100u);
    EXPECT_EQ(AvlMin(nullptr), nullptr);
}

TEST(Avl, CheckBalanceFindsDamage)
{
    Tree tr;
    for (uintptr_t k = 1; k <= 7; ++k)
        AvlInsert(&tr.t, k, 0);
    ASSERT_EQ(AvlCheckBalance(&tr.t), nullptr);
    AvlNode *leaf = AvlMin(tr.t.root);
    // A leaf has height 1, so 3 contradicts its missing children. The check must name this leaf
    // and not one of its ancestors.
    leaf->height = 3;
    EXPECT_EQ(AvlCheckBalance(&tr.t), leaf);
    // Repaired before the next damage, so that the second result can only come from the key.
    leaf->height = 1;
    uintptr_t k = leaf->key;
    leaf->key = 1000; // out of order
    EXPECT_EQ(AvlCheckBalance(&tr.t), leaf);
    leaf->key = k;
}

TEST(AvlDeath, BrokenInvariantsStopTheProcess)
{
    // In this style the child process reruns the test from the start up to the fatal statement, so
    // the setup above it has to be repeatable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Tree tr;
    for (uintptr_t k = 1; k <= 7; ++k)
        AvlInsert(&tr.t, k, 0);
    AvlNode stray{nullptr, nullptr, 1, 3, 0}; // key present, but not this node
    // The statement runs in a child process, which leaves the tree here intact for the next check.
    // The pattern is a regular expression, hence the escaped brackets.
    EXPECT_DEATH(AvlNext(&tr.t, &stray), "stack\\[top\\]==item");
    // Unlike the in-order walks, the level-order walk does not allow its visitor to remove nodes.
    EXPECT_DEATH(AvlTraverseWide(&tr.t, nullptr, [](void *c, AvlNode *n) {
        AvlRemove(static_cast<AvlTree *>(c), n->key, 1);
        return 1;
    }, &tr.t), "tree changed during a walk");
}
