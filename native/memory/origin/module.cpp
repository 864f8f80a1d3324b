#include <nanobind/nanobind.h>

NB_MODULE(origin, m) {}
