#include <nanobind/nanobind.h>

NB_MODULE(syncbridge, m) {}
