// The introspective sort of one range: median-of-three quicksort, insertion sort for small ranges
// and heap sort once the depth limit runs out. It is the baseline every block sort path answers to.
#include "sort/intro_sort.h"

namespace cullkit {

namespace {

CK_INLINE void Swap(int32* a, int32 x, int32 y) {
    const int32 t = a[x];
    a[x] = a[y];
    a[y] = t;
}

// Compare-and-swap: afterwards a[x] <= a[y].
CK_INLINE void Order(int32* a, int32 x, int32 y) {
    if (a[x] > a[y]) Swap(a, x, y);
}

// Ranges of 2 to 16 elements. Two and three elements take fixed compare-and-swaps; longer ranges an
// insertion sort that keeps equal elements in their order.
//
// kSentinel: a[lo - 1] is no greater than any element of the range (the pivot of an enclosing
// partition, which rests left of every range sorted after it). The shift then needs no test
// against lo: it stops at a[lo - 1] at the latest, exactly where the tested loop stops, so the
// moves are the same and only the compares against lo are saved.
template <bool kSentinel>
CK_INLINE void SortSmallRange(int32* a, int32 lo, int32 hi) {
    const int32 n = hi - lo + 1;
    if (n == 2) {
        Order(a, lo, hi);
        return;
    }
    if (n == 3) {
        Order(a, lo, lo + 1);
        Order(a, lo, hi);
        Order(a, lo + 1, hi);
        return;
    }
    int32* const first = a + lo;
    for (int32* k = first + 1; k <= a + hi; ++k) {
        const int32 t = *k;
        int32* m = k;  // the gap
        while ((kSentinel || m != first) && m[-1] > t) {
            *m = m[-1];
            --m;
        }
        *m = t;
    }
}

// Heap positions count from 1: position k of the heap is h[k - 1], with h = a + lo.
// Sift down: ties between children take the left one, and a child equal to v moves up (v goes on
// down), so the exchanges are the same on every platform.
void SiftDown(int32* h, int32 k, int32 size) {
    const int32 v = h[k - 1];
    while (k <= size / 2) {
        int32 c = 2 * k;
        if (c < size && h[c - 1] < h[c]) ++c;
        if (h[c - 1] < v) break;
        h[k - 1] = h[c - 1];
        k = c;
    }
    h[k - 1] = v;
}

}  // namespace

void HeapSort(int32* a, int32 lo, int32 hi) {
    const int32 n = hi - lo + 1;
    if (n < 2) return;
    int32* h = a + lo;
    for (int32 k = n / 2; k >= 1; --k) SiftDown(h, k, n);
    for (int32 m = n; m >= 2; --m) {
        Swap(h, 0, m - 1);
        SiftDown(h, 1, m - 1);
    }
}

namespace {

// IntroSort's loop. kSentinel: a[lo - 1] exists and is no greater than any element of lo .. hi
// (see SortSmallRange); every right part has its partition's pivot there, and the left parts
// that follow keep the lo, and so the sentinel, of their range.
template <bool kSentinel>
void IntroSortRange(int32* a, int32 lo, int32 hi, int32 depthLimit) {
    while (hi > lo) {
        if (hi - lo + 1 <= kIntroSortSmallRange) {
            SortSmallRange<kSentinel>(a, lo, hi);
            return;
        }
        if (depthLimit == 0) {
            HeapSort(a, lo, hi);
            return;
        }
        const int32 mid = lo + (hi - lo) / 2;
        Order(a, lo, mid);
        Order(a, lo, hi);
        Order(a, mid, hi);
        const int32 p = a[mid];
        Swap(a, mid, hi - 1);

        // a[lo] <= p <= a[hi] and the pivot rests at hi - 1, so the scans need no bounds of their
        // own: the upward scan stops at the pivot at the latest. The downward scan stops at j = i
        // by the rule; here it runs on and stops at a[lo] <= p at the latest, which changes
        // nothing: once j is at or below i the loop ends with the same i, and no swap is made.
        // Both scans move before they test; testing first would swap two elements equal to the
        // pivot with each other forever. Elements equal to the pivot stop both scans and are
        // swapped across, which keeps the parts balanced on many duplicates.
        // Pointers rather than indices: the scans are the hot loops, and a pointer step is one
        // instruction where an int32 index also needs its sign extension.
        int32* i = a + lo;
        int32* j = a + (hi - 1);
        for (;;) {
            do {
                ++i;
            } while (*i < p);
            if (j > i) {
                do {
                    --j;
                } while (*j > p);
            }
            if (i >= j) break;
            const int32 t = *i;
            *i = *j;
            *j = t;
        }
        const int32 at = static_cast<int32>(i - a);
        Swap(a, at, hi - 1);

        --depthLimit;
        // Right part by recursion, left part by the loop: the recursion depth stays within the
        // initial depth limit. The pivot at `at` is the right part's sentinel.
        IntroSortRange<true>(a, at + 1, hi, depthLimit);
        hi = at - 1;
    }
}

}  // namespace

void IntroSort(int32* a, int32 lo, int32 hi, int32 depthLimit) { IntroSortRange<false>(a, lo, hi, depthLimit); }

}  // namespace cullkit
