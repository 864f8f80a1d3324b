#pragma once
// Float formatting and rounding with exactly Python's semantics.
#include <string>

namespace kvl {

// repr(float): shortest round-trip text, "1e-05", "1e+16", "-0.0".
// json_style gives json.dumps' spellings for NaN and infinities ("NaN",
// "Infinity", "-Infinity") instead of "nan"/"inf".
std::string float_repr(double x, bool json_style = false);
void append_float_repr(std::string &out, double x, bool json_style = false);

// round(x, ndigits) for ndigits >= 0: correctly rounded, ties to even on
// the exact decimal value, as the interpreter does it.
double py_round(double x, int ndigits);

}  // namespace kvl
