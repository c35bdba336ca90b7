/*
 * Checks the intrusive list against a plain std::list by applying the same pseudo-random
 * operations to both and comparing them after each step. RunDifferential drives this: it draws an
 * operation, calls the list, repeats the effect on the model, then compares the released values
 * and, through ExpectSame, every link. The callbacks given to the list read the global g_mode to
 * interpret a word and append to g_released, so both must be set up before a run starts. Smaller
 * tests cover the built-in comparison, travel over an empty list and the assertions that abort the
 * process.
 */
#include "containers/linkedlist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <list>
#include <map>
#include <random>
#include <vector>

namespace {

// Items of the map-mode runs: selector 0 uses the first node, selector 1 the
// second.
struct Item {
    // Must stay the first member, directly followed by second: ExpectSame recovers an item's
    // address from its node by subtracting 0 or sizeof(ListNode).
    ListNode first;
    ListNode second;
    uintptr_t uKey;
};

enum Mode { NODE, MAP0, MAP1 };

Mode g_mode;
std::vector<uintptr_t> g_released;

// In node mode the word is itself the value; in the map modes it is the address of an Item whose
// key counts. Calling this with 0 is valid only in node mode.
uintptr_t ValueOf(uintptr_t u) { return g_mode == NODE ? u : reinterpret_cast<Item *>(u)->uKey; }

void OnFreeData(uintptr_t, uintptr_t u) { g_released.push_back(u); }

int CompareKeys(uintptr_t, uintptr_t a, uintptr_t b)
{
    uintptr_t x = ValueOf(a), y = ValueOf(b);
    // Yields -1, 0 or 1 without subtracting the unsigned words, whose difference could wrap or
    // lose bits in an int. For x = 3 and y = 8 it is 0 - 1 = -1.
    return (x > y) - (x < y);
}

int MatchMod(uintptr_t a, uintptr_t b, uintptr_t u) { return ValueOf(u) % a == b; }

struct TravelArgs {
    uintptr_t uMod;     // an item with value % 3 == uMod is removed
    uintptr_t uStop;    // the walk stops at an item with this value (0: never)
    int nRelease;
    std::vector<uintptr_t> visited;
};

// Shared body of both travel callbacks. The result steers the walk: 0 ends it, 7 goes on with the
// item kept, and after the current item was removed a backward walk gets 1 and a forward walk 2.
int Traveller(List *pList, uintptr_t a, uintptr_t, uintptr_t u, bool bBack)
{
    TravelArgs *t = reinterpret_cast<TravelArgs *>(a);
    t->visited.push_back(u);
    // An empty list still causes one call, with 0 as the item. It must be caught before ValueOf,
    // which would dereference it in the map modes.
    if (!u)
        return 0;
    if (t->uStop && ValueOf(u) == t->uStop)
        return 0;
    if (ValueOf(u) % 3 == t->uMod) {
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so
        // compiles only in void functions.
        EXPECT_EQ(ListRemove(pList, u, t->nRelease), 1);
        return bBack ? 1 : 2;
    }
    return 7;
}
int TravelFwd(List *l, uintptr_t a, uintptr_t b, uintptr_t u) { return Traveller(l, a, b, u, false); }
int TravelBack(List *l, uintptr_t a, uintptr_t b, uintptr_t u) { return Traveller(l, a, b, u, true); }

using Model = std::list<uintptr_t>;

// Walks list and model in step and checks count, order, back links, owner and both ends. A fatal
// failure leaves only this function, so the caller has to test HasFatalFailure itself.
void ExpectSame(const List &l, const Model &m, int nStep)
{
    ASSERT_EQ(ListCount(&l), (int)m.size()) << "step " << nStep;
    const ListNode *p = l.pFirst;
    const ListNode *pPrev = nullptr;
    for (uintptr_t u : m) {
        ASSERT_NE(p, nullptr) << "step " << nStep;
        uintptr_t d = g_mode == NODE ? p->uData
                                     : reinterpret_cast<uintptr_t>(p) - (g_mode == MAP1 ? sizeof(ListNode) : 0);
        ASSERT_EQ(d, u) << "step " << nStep;
        ASSERT_EQ(p->pPrev, pPrev) << "step " << nStep;
        ASSERT_EQ(p->pList, &l) << "step " << nStep;
        pPrev = p;
        p = p->pNext;
    }
    ASSERT_EQ(p, nullptr);
    ASSERT_EQ(l.pLast, pPrev);
}

// Applies LIST_UNLINK / LIST_RELEASE of nFlags to the model element at it.
uintptr_t ModelTake(Model &m, Model::iterator it, int nFlags, std::vector<uintptr_t> &rel)
{
    // The end iterator stands for "no such element" and gives 0, as the list does. No real element
    // is 0: node values start at 1 and map items are addresses.
    if (it == m.end())
        return 0;
    uintptr_t u = *it;
    // Releasing implies unlinking, so LIST_RELEASE alone also erases the element. With neither
    // flag this is a mere lookup.
    if (nFlags & (LIST_UNLINK | LIST_RELEASE))
        m.erase(it);
    if (nFlags & LIST_RELEASE)
        rel.push_back(u);
    return u;
}

void RunDifferential(Mode mode, unsigned int uSeed)
{
    g_mode = mode;
    g_released.clear();
    std::mt19937 rng(uSeed);
    // Plain modulo keeps a seed's sequence the same on every standard library, which the
    // distribution classes do not promise. n must be above 0.
    auto rnd = [&](int n) { return (int)(rng() % (unsigned)n); };

    // The list links nodes inside these items and the model stores their addresses, so the vector
    // must not be resized during the run.
    std::vector<Item> pool(24);
    for (Item &it : pool)
        it = Item{};
    List l;
    ListInit(&l, 42);
    if (mode != NODE)
        ListUsedDefMap(&l, mode == MAP0 ? 0 : 1);
    ListSetProcs(&l, OnFreeData, CompareKeys);
    Model m;
    std::vector<uintptr_t> rel;             // releases the model expects
    std::map<uintptr_t, uintptr_t> extra;   // map mode: words kept in the nodes

    auto inModel = [&](uintptr_t u) { return std::find(m.begin(), m.end(), u) != m.end(); };
    auto anyValue = [&]() -> uintptr_t {
        // Draws up to 24 while newValue stops at 20, so 21 to 24 are never in the list and
        // exercise the not-found results.
        if (mode == NODE)
            return (uintptr_t)(1 + rnd(24));
        return reinterpret_cast<uintptr_t>(&pool[(size_t)rnd((int)pool.size())]);
    };
    // A value that may be added: node mode any (duplicates allowed), map mode a
    // pool item in no list, with a fresh key (keys repeat).
    auto newValue = [&]() -> uintptr_t {
        if (mode == NODE)
            return (uintptr_t)(1 + rnd(20));
        // Gives up after eight picks that are all listed already and returns 0, which makes the
        // caller skip the step. The key changes only while the item is in no list.
        for (int tries = 0; tries < 8; ++tries) {
            Item *p = &pool[(size_t)rnd((int)pool.size())];
            uintptr_t u = reinterpret_cast<uintptr_t>(p);
            if (!inModel(u)) {
                p->uKey = (uintptr_t)(1 + rnd(8));
                return u;
            }
        }
        return 0;
    };
    // Needs a non-empty model, since rnd(0) would divide by zero; callers check m.empty() first.
    auto memberIt = [&]() { return std::next(m.begin(), rnd((int)m.size())); };
    // Node mode finds a word's node by the first equal node from the front.
    auto firstOf = [&](uintptr_t u) { return std::find(m.begin(), m.end(), u); };
    const int aFlags[] = {0, LIST_UNLINK, LIST_RELEASE, LIST_UNLINK | LIST_RELEASE};

    for (int nStep = 0; nStep < 4000; ++nStep) {
        int nOp = rnd(17);
        int nFlags = aFlags[rnd(4)];
        switch (nOp) {
        case 0:
        case 1: {
            uintptr_t u = newValue();
            if (!u)
                break;
            ASSERT_EQ(nOp == 0 ? ListAppend(&l, u) : ListPrepend(&l, u), 1);
            if (nOp == 0)
                m.push_back(u);
            else
                m.push_front(u);
            break;
        }
        case 2: {
            uintptr_t u = newValue();
            if (!u || m.empty())
                break;
            uintptr_t r = *memberIt();
            int nAfter = rnd(2);
            ASSERT_EQ(ListInsert(&l, u, r, nAfter), 1);
            // In node mode the reference is a value, so the first equal node counts, not the one
            // picked. With 5, 7, 5 and the last 5 picked, inserting after it gives 5, u, 7, 5.
            auto it = firstOf(r);
            m.insert(nAfter ? std::next(it) : it, u);
            break;
        }
        case 3: {
            uintptr_t u = newValue();
            if (!u)
                break;
            ASSERT_EQ(ListSortInsert(&l, u), 1);
            // The new element goes before the first greater one, hence behind equal ones. This
            // holds for unsorted content too: 4 put into 3, 9, 2 gives 3, 4, 9, 2.
            auto it = std::find_if(m.begin(), m.end(), [&](uintptr_t e) { return ValueOf(e) > ValueOf(u); });
            m.insert(it, u);
            break;
        }
        case 4: {
            uintptr_t u = anyValue();
            int nRelease = rnd(2);
            auto rit = std::find(m.rbegin(), m.rend(), u);  // the one nearest the end
            ASSERT_EQ(ListRemove(&l, u, nRelease), rit != m.rend() ? 1 : 0);
            if (rit != m.rend()) {
                // A reverse iterator's base() is one element further on, so it is advanced first
                // to reach the element itself. Removing 5 from 5, 7, 5 thus leaves 5, 7.
                m.erase(std::next(rit).base());
                if (nRelease)
                    rel.push_back(u);
            }
            break;
        }
        case 5: {
            uintptr_t u = anyValue();
            // The third argument is random because the found result must not depend on it.
            ASSERT_EQ(ListFind(&l, u, rnd(2)), inModel(u) ? 1 : 0);
            break;
        }
        case 6:
            ASSERT_EQ(ListFirst(&l, nFlags), ModelTake(m, m.begin(), nFlags, rel));
            break;
        case 7:
            ASSERT_EQ(ListLast(&l, nFlags), ModelTake(m, m.empty() ? m.end() : std::prev(m.end()), nFlags, rel));
            break;
        case 8:
        case 9: {
            if (m.empty())
                break;
            uintptr_t u = *memberIt();
            auto it = firstOf(u);
            if (nOp == 8) {
                // The first element has no predecessor, so end() is used and 0 expected; stepping
                // back from begin() would be undefined.
                auto nb = it == m.begin() ? m.end() : std::prev(it);
                ASSERT_EQ(ListPrev(&l, u, nFlags), ModelTake(m, nb, nFlags, rel));
            } else {
                ASSERT_EQ(ListNext(&l, u, nFlags), ModelTake(m, std::next(it), nFlags, rel));
            }
            break;
        }
        case 10: {
            int n = (int)m.size();
            // Spans -(n + 2) to n + 2, so both ends are overshot. With n = 3, index -1 becomes
            // position 2, while -4 becomes -1 and must give 0.
            int nIndex = rnd(2 * n + 5) - n - 2;
            int nPos = nIndex >= 0 ? nIndex : n + nIndex;
            auto it = nPos >= 0 && nPos < n ? std::next(m.begin(), nPos) : m.end();
            ASSERT_EQ(ListItem(&l, nIndex, nFlags), ModelTake(m, it, nFlags, rel)) << nIndex;
            break;
        }
        case 11: {
            uintptr_t a = (uintptr_t)(2 + rnd(3)), b = (uintptr_t)rnd(2);
            bool bBack = rnd(2);
            auto pred = [&](uintptr_t e) { return ValueOf(e) % a == b; };
            Model::iterator it;
            if (bBack) {
                auto rit = std::find_if(m.rbegin(), m.rend(), pred);
                it = rit == m.rend() ? m.end() : std::next(rit).base();
            } else {
                it = std::find_if(m.begin(), m.end(), pred);
            }
            ASSERT_EQ(ListSearch(&l, MatchMod, a, b, nFlags | (bBack ? LIST_BACKWARD : 0)),
                      ModelTake(m, it, nFlags, rel));
            break;
        }
        case 12:
        case 13: {
            TravelArgs t;
            t.uMod = (uintptr_t)rnd(3);
            t.nRelease = rnd(2);
            bool bBack = nOp == 13;
            // Node mode removes by word, not by node: a forward stop could
            // leave the walk with later duplicates removed, so it never stops.
            t.uStop = (mode == NODE && !bBack) || rnd(2) ? 0 : (uintptr_t)(1 + rnd(8));
            uintptr_t r = ListTravel(&l, bBack ? TravelBack : TravelFwd, reinterpret_cast<uintptr_t>(&t), 0, bBack);
            // Stays 0 for a completed walk and also for a stopped forward one; only a stopped
            // backward walk returns the item it stopped at.
            uintptr_t expect = 0;
            if (m.empty()) {
                ASSERT_EQ(t.visited, std::vector<uintptr_t>{0});
            } else if (!bBack) {
                for (auto it = m.begin(); it != m.end();) {
                    uintptr_t v = ValueOf(*it);
                    if (t.uStop && v == t.uStop)
                        break;
                    if (v % 3 == t.uMod) {
                        if (t.nRelease)
                            rel.push_back(*it);
                        it = m.erase(it);
                    } else {
                        ++it;
                    }
                }
            } else {
                for (auto it = m.end(); it != m.begin();) {
                    --it;
                    uintptr_t v = ValueOf(*it);
                    if (t.uStop && v == t.uStop) {
                        expect = *it;
                        break;
                    }
                    if (v % 3 == t.uMod) {
                        if (t.nRelease)
                            rel.push_back(*it);
                        // erase returns the element behind the removed one, so the decrement at
                        // the loop's top lands on the next one to visit.
                        it = m.erase(it);
                    }
                }
            }
            ASSERT_EQ(r, expect);
            break;
        }
        case 14:
            if (rnd(8))
                break;
            ListEmpty(&l);
            rel.insert(rel.end(), m.begin(), m.end());
            m.clear();
            break;
        case 15: {
            // Node mode is left out because there the node's data word holds the element itself,
            // and overwriting it would change the list's content.
            if (mode == NODE || m.empty())
                break;
            uintptr_t u = *memberIt();
            uintptr_t w = (uintptr_t)rng();
            ListSetData(&l, u, w);
            extra[u] = w;
            ASSERT_EQ(ListGetData(&l, u), w);
            break;
        }
        case 16: {
            if (m.empty())
                break;
            uintptr_t u = *memberIt();
            ListFree(&l, u);
            // ListFree takes the equal node nearest the end, like ListRemove, and always releases
            // the value.
            m.erase(std::next(std::find(m.rbegin(), m.rend(), u)).base());
            rel.push_back(u);
            break;
        }
        }
        // Sorted copies are compared, so each value must be released the right number of times,
        // but the order of releases is not checked.
        std::vector<uintptr_t> a = g_released, b = rel;
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        ASSERT_EQ(a, b) << "releases differ at step " << nStep << " op " << nOp;
        ExpectSame(l, m, nStep);
        if (::testing::Test::HasFatalFailure())
            return;
        // The words kept in the nodes are the owner's: no list operation
        // touches them.
        for (auto &kv : extra)
            ASSERT_EQ(ListGetData(&l, kv.first), kv.second) << "step " << nStep;
    }
    ListDestroy(&l);
    // Destroying the list releases whatever is still in it; here only the number of releases is
    // compared.
    rel.insert(rel.end(), m.begin(), m.end());
    ASSERT_EQ(g_released.size(), rel.size());
}

TEST(List, DifferentialNodeMode)
{
    for (unsigned int uSeed = 1; uSeed <= 20; ++uSeed) {
        RunDifferential(NODE, uSeed);
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

TEST(List, DifferentialMapModes)
{
    for (unsigned int uSeed = 1; uSeed <= 20; ++uSeed) {
        RunDifferential(MAP0, uSeed);
        // The offset gives the second map mode other operation sequences than the first, 1001 to
        // 1020 instead of 1 to 20.
        RunDifferential(MAP1, uSeed + 1000);
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

TEST(List, DefaultCompareIsThreeWayOnFullWords)
{
    g_mode = NODE;
    List l;
    // No procs are set, so the list's own comparison is used. As an example, 2^40 - 5 cut to 32
    // bits is -5, which would place 2^40 before 5.
    ListInit(&l, 0);
    // A truncated 32-bit difference would sort these wrongly.
    uintptr_t aWords[] = {(uintptr_t)1 << 40, 5, ((uintptr_t)1 << 40) + 0x80000000u, UINTPTR_MAX, 7};
    for (uintptr_t u : aWords)
        ASSERT_EQ(ListSortInsert(&l, u), 1);
    std::vector<uintptr_t> got;
    for (int i = 0; i < ListCount(&l); ++i)
        got.push_back(ListItem(&l, i, 0));
    std::vector<uintptr_t> want(std::begin(aWords), std::end(aWords));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    ListDestroy(&l);
}

int CountCalls(List *, uintptr_t a, uintptr_t, uintptr_t u)
{
    EXPECT_EQ(u, 0u);
    ++*reinterpret_cast<int *>(a);
    return 0;
}

int ReturnOne(List *, uintptr_t, uintptr_t, uintptr_t) { return 1; }

TEST(List, EmptyTravelAndBrokenInvariants)
{
    List l;
    ListInit(&l, 0);
    int nCalls = 0;
    EXPECT_EQ(ListTravel(&l, CountCalls, reinterpret_cast<uintptr_t>(&nCalls), 0, 0), 0u);
    EXPECT_EQ(ListTravel(&l, CountCalls, reinterpret_cast<uintptr_t>(&nCalls), 0, 1), 0u);
    EXPECT_EQ(nCalls, 2);

    // An emptied map-mode list lets its items join again.
    Item it{};
    ListUsedDefMap(&l, 0);
    ASSERT_EQ(ListAppend(&l, reinterpret_cast<uintptr_t>(&it)), 1);
    // Has to clear the node's owner; otherwise the next append would hit the same assertion that
    // the first death test below provokes.
    ListEmpty(&l);
    EXPECT_EQ(ListAppend(&l, reinterpret_cast<uintptr_t>(&it)), 1);

    // In this style each death test runs in a freshly started process that repeats the test up to
    // that statement, so the parent's list keeps its one item throughout.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(ListAppend(&l, reinterpret_cast<uintptr_t>(&it)), "!p->pList");
    // The result 1 is accepted from a backward walk that removed its item, but in this forward
    // walk it must abort.
    EXPECT_DEATH(ListTravel(&l, ReturnOne, 0, 0, 0), "invalid return code");
    EXPECT_DEATH(ListUsedDefMap(&l, 2), "only two default map routines");
    EXPECT_DEATH(ListCount(nullptr), "invalid list");
    ListEmpty(&l);
}

} // namespace
