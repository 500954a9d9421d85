// The sparsity pattern of an m × n Jacobian, held by rows and by columns.
//
// Two columns conflict when some row holds both: they cannot share one
// evaluation of F. The column-intersection graph (columns as vertices,
// conflicts as edges) is never formed; its neighbours of column j are walked
// through j's rows (the column copy) and each row's columns (the row copy).
// A walk costs Σ over j's rows of the row's length, so visiting every
// column's neighbours costs O(nnz·d), d the longest row. A pair of columns
// that shares several rows is visited once per shared row.
//
// The walks and the checks of the constructor offer interruption points
// (interrupt.h) by their work, so that Ctrl-C stops a long colouring.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "../krylov/interrupt.h"

namespace kelvarin::jacobian {

using index = std::int64_t;

struct Pattern {
    index m = 0;  // rows
    index n = 0;  // columns
    std::vector<index> row_start, row_column;  // row i holds columns row_column[row_start[i] .. row_start[i+1])
    std::vector<index> column_start, column_row;  // column j appears in rows column_row[column_start[j] ..)

    // From compressed rows whose columns are strictly increasing within each
    // row (no duplicates: a row of d entries is then a clique of d columns).
    Pattern(index rows, index columns, const index* indptr, const index* indices)
        : m(rows), n(columns), row_start(indptr, indptr + rows + 1) {
        if (m < 0 || n < 0) throw std::invalid_argument("the pattern's shape must not be negative");
        if (row_start[0] != 0) throw std::invalid_argument("the pattern's row pointer must start at 0");
        for (index i = 0; i < m; ++i) {
            if (row_start[i + 1] < row_start[i])
                throw std::invalid_argument("the pattern's row pointers must not decrease");
        }
        row_column.assign(indices, indices + row_start[m]);
        for (index i = 0; i < m; ++i) {
            meter_(row_start[i + 1] - row_start[i] + 1);
            for (index k = row_start[i]; k < row_start[i + 1]; ++k) {
                const index j = row_column[k];
                if (j < 0 || j >= n)
                    throw std::invalid_argument("column index " + std::to_string(j) + " out of range in row " +
                                                std::to_string(i));
                if (k > row_start[i] && j <= row_column[k - 1])
                    throw std::invalid_argument("the columns of row " + std::to_string(i) +
                                                " are not strictly increasing");
            }
        }
        // the column copy by a counting sort: rows come out increasing
        column_start.assign(n + 1, 0);
        for (index j : row_column) ++column_start[j + 1];
        for (index j = 0; j < n; ++j) column_start[j + 1] += column_start[j];
        column_row.resize(row_column.size());
        std::vector<index> next(column_start.begin(), column_start.end() - 1);
        for (index i = 0; i < m; ++i) {
            for (index k = row_start[i]; k < row_start[i + 1]; ++k) column_row[next[row_column[k]]++] = i;
        }
    }

    index nnz() const { return static_cast<index>(row_column.size()); }

    // The longest row: its columns conflict pairwise, so no colouring has
    // fewer colours.
    index widest_row() const {
        index d = 0;
        for (index i = 0; i < m; ++i) d = std::max(d, row_start[i + 1] - row_start[i]);
        return d;
    }

    // visit(k) for every column k ≠ j that shares a row with j, once per shared row.
    template <class Visit>
    void for_each_conflict(index j, Visit&& visit) const {
        std::int64_t work = 1;
        for (index p = column_start[j]; p < column_start[j + 1]; ++p) {
            const index i = column_row[p];
            for (index q = row_start[i]; q < row_start[i + 1]; ++q) {
                if (row_column[q] != j) visit(row_column[q]);
            }
            work += row_start[i + 1] - row_start[i];
        }
        meter_(work);
    }

    // The steps of a walk over every column's conflicts: Σ over rows of
    // the row's length squared. A row of d entries costs d² of it.
    std::int64_t conflict_work() const {
        std::int64_t w = 0;
        for (index i = 0; i < m; ++i) {
            const std::int64_t d = row_start[i + 1] - row_start[i];
            w += d * d;
        }
        return w;
    }

    // An interruption point after `work` steps of a loop over the pattern.
    void progress(std::int64_t work) const { meter_(work); }

    // The number of distinct columns that conflict with each column (its
    // degree in the intersection graph), by one stamped walk per column.
    std::vector<index> conflict_degrees() const {
        std::vector<index> degree(n, 0), stamp(n, -1);
        for (index j = 0; j < n; ++j) {
            for_each_conflict(j, [&](index k) {
                if (stamp[k] != j) {
                    stamp[k] = j;
                    ++degree[j];
                }
            });
        }
        return degree;
    }

private:
    mutable InterruptionMeter meter_;  // a pattern is walked by one thread at a time
};

}  // namespace kelvarin::jacobian
