#include <nanobind/nanobind.h>

NB_MODULE(filestore, m) {}
