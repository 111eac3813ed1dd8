#pragma once
// Heap allocations of the whole benchmark process, counted by a replacement of the global
// allocation functions (CountingNew.cpp, linked into the benchmarks that read it).
namespace bench_alloc {

long AllocationCount();

}  // namespace bench_alloc
