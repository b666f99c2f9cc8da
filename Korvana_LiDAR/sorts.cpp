// The index-carrying quicksorts.
//
// Built with hidden visibility, without exceptions and RTTI: nothing here may
// need the C++ runtime, since C programs link the static library with the C
// compiler alone.

#include <cstddef>

#include "Korvana_LiDAR.h"

namespace {

// Every sort below is one quicksort, written once for both key types. Its
// partition step is Hoare's with the middle key as pivot: v is a copy of that
// key; i scans up past keys < v, j scans down past keys > v; the keys at i
// and j (and their index entries) are exchanged while i <= j, even when
// i == j, and each exchange is followed by i++, j--. Both comparisons are
// strict, so keys equal to v (and NaNs, which compare false both ways) stop
// both scans. The arrangement this gives for equal keys and NaNs is part of
// the routines' contract, so the partition is the plain loop of those steps
// (faster ones were measured and left out: bench/README.md).
//
// Positions are ptrdiff_t inside: i may step one past `right` and j one
// before `left`, which must not overflow for ranges that end at INT32_MAX or
// start at 0.

using Pos = std::ptrdiff_t;

struct Split {
    Pos i;  // the right part is [i, right]
    Pos j;  // the left part is [left, j]
};

// Partitions [left, right] (left < right) and returns where the scans
// crossed.
template <typename Key>
Split partition(Key *p, int32_t *ind, Pos left, Pos right) {
    const Key v = p[left + (right - left) / 2];
    Pos i = left;
    Pos j = right;
    do {
        while (p[i] < v && i < right) ++i;
        while (v < p[j] && j > left) --j;
        if (i <= j) {
            const Key key = p[i];
            p[i] = p[j];
            p[j] = key;
            const int32_t index = ind[i];
            ind[i] = ind[j];
            ind[j] = index;
            ++i;
            --j;
        }
    } while (i <= j);
    return {i, j};
}

// The two parts of a partition, [left, j] and [i, right], are disjoint and
// everything between them is final, so the order in which they are sorted
// does not change the result. Both workers recurse into the smaller part and
// go on with the larger one in the same call, which bounds the nesting by
// log2 of the range's length, however uneven the partitions are.
template <typename Key>
void sort_plain(Key *p, int32_t *ind, Pos left, Pos right) {
    while (left < right) {
        const Split s = partition(p, ind, left, right);
        if (s.j - left < right - s.i) {
            sort_plain(p, ind, left, s.j);
            left = s.i;
        } else {
            sort_plain(p, ind, s.i, right);
            right = s.j;
        }
    }
}

// Makes the partitions of `deep` + 1 levels itself and hands the ranges below
// them to the plain worker. Both parts of a partition are one level down, so
// they get the same remaining depth whichever of them is recursed into; a
// negative depth never reaches 0 and is kept as it is. As the partitions are
// the plain worker's, so is the result.
template <typename Key>
void sort_limited(Key *p, int32_t *ind, Pos left, Pos right, int32_t deep) {
    while (left < right) {
        const Split s = partition(p, ind, left, right);
        if (deep == 0) {
            sort_plain(p, ind, left, s.j);
            sort_plain(p, ind, s.i, right);
            return;
        }
        if (deep > 0) --deep;
        if (s.j - left < right - s.i) {
            sort_limited(p, ind, left, s.j, deep);
            left = s.i;
        } else {
            sort_limited(p, ind, s.i, right, deep);
            right = s.j;
        }
    }
}

// The entries start the depth-limited workers with this depth.
constexpr int32_t kEntryDepth = 15;

}  // namespace

void l_qs(int32_t *p, int32_t left, int32_t right, int32_t *p_ind) {
    sort_plain(p, p_ind, left, right);
}

void l_quicksort(int32_t *p, int32_t count, int32_t *p_ind) {
    if (count > 0) sort_plain(p, p_ind, 0, count - 1);
}

void d_qs(double *p, int32_t left, int32_t right, int32_t *p_ind) {
    sort_plain(p, p_ind, left, right);
}

void d_quicksort(double *p, int32_t count, int32_t *p_ind) {
    if (count > 0) sort_plain(p, p_ind, 0, count - 1);
}

void l_parallel_qs(int32_t *p, int32_t left, int32_t right, int32_t *p_ind, int32_t deep) {
    sort_limited(p, p_ind, left, right, deep);
}

void l_parallel_quicksort(int32_t *p, int32_t count, int32_t *p_ind) {
    if (count > 0) sort_limited(p, p_ind, 0, count - 1, kEntryDepth);
}

void d_parallel_qs(double *p, int32_t left, int32_t right, int32_t *p_ind, int32_t deep) {
    sort_limited(p, p_ind, left, right, deep);
}

void d_parallel_quicksort(double *p, int32_t count, int32_t *p_ind) {
    if (count > 0) sort_limited(p, p_ind, 0, count - 1, kEntryDepth);
}
