#include <nanobind/nanobind.h>

NB_MODULE(encryption, m) {}
