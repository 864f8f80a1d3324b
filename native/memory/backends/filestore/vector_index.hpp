#pragma once
// The vector index as the backend uses it: its rows live in the index module
// (loaded at the first build, see flatindex/flat_index.hpp) and are scored
// here, with the same kernel as the exact scan.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <vector>

#include "memory/backends/flatindex/flat_index.hpp"

namespace kvl::filestore {
namespace nb = nanobind;

using flatindex::FlatIndex;

// The index module's functions; imports the module on first use.
const flatindex::Api &index_module();

// The k best rows of the index for one unit-length query: scores and row
// positions, best first, ties by row.
void search_index(const FlatIndex &index, const std::vector<float> &query, int64_t k, std::vector<float> &scores,
                  std::vector<int64_t> &rows);

}  // namespace kvl::filestore
