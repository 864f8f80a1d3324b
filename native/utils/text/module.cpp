#include <nanobind/nanobind.h>

NB_MODULE(text, m) {}
