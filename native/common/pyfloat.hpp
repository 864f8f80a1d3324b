#pragma once
// Float formatting, reading and rounding with exactly Python's semantics,
// the same under any C locale (a comma-decimal LC_NUMERIC included).
#include <string>
#include <string_view>

namespace kvl {

// repr(float): shortest round-trip text, "1e-05", "1e+16", "-0.0".
// json_style gives json.dumps' spellings for NaN and infinities ("NaN",
// "Infinity", "-Infinity") instead of "nan"/"inf".
std::string float_repr(double x, bool json_style = false);
void append_float_repr(std::string &out, double x, bool json_style = false);

// format(x, ".<decimals>f"): "0.951", "nan", "-inf".
void append_fixed(std::string &out, double x, int decimals);

// The double a number's text spells ("0.951", "-1e-05", "NaN", "Infinity",
// as a database server writes them); NaN for any other text.
double parse_double(std::string_view text);

// round(x, ndigits) for ndigits >= 0: correctly rounded, ties to even on
// the exact decimal value, as the interpreter does it.
double py_round(double x, int ndigits);

}  // namespace kvl
