#include <nanobind/nanobind.h>

NB_MODULE(conceptgraph, m) {}
