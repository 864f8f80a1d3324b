#pragma once
// The one cosine kernel of the system. Every comparison of embeddings (the
// graph's pairwise edges and batch matrix, the stores' exact scans, retrieval
// scores) goes through these functions, so the same pair always gets the same
// bits whichever path computes it.
#include <nanobind/nanobind.h>
#include <cstddef>
#include <string>
#include <vector>

namespace kvl {
namespace nb = nanobind;

// Sum of a[i]*b[i] over eight fixed lanes combined in a fixed order.
double dot(const double *a, const double *b, size_t n);
inline double norm_squared(const double *a, size_t n) { return dot(a, a, n); }
double norm(const double *a, size_t n);

// dot / (norm_a * norm_b), or 0.0 when either norm is zero.
inline double cosine_from_parts(double dot_ab, double norm_a, double norm_b) {
    if (norm_a == 0.0 || norm_b == 0.0) return 0.0;
    return dot_ab / (norm_a * norm_b);
}

// Cosine of two vectors; 0.0 when either is empty, their widths differ or a
// norm is zero.
double cosine(const double *a, size_t na, const double *b, size_t nb);

// Reads a Python sequence of reals into out (cleared first). None reads as
// empty. Raises TypeError for anything that is not a sequence of numbers.
void read_vector(nb::handle seq, std::vector<double> &out);

// Reads a vector a record holds into out (cleared first). False, with out
// empty, when the value is not a sequence of real numbers (text, None or
// containers among its items): such a record is scored as one without a
// vector, so a record another program wrote badly cannot fail every search.
bool read_stored_vector(nb::handle value, std::vector<double> &out);

// Refuses, before it is stored, a record vector ("embedding",
// "embedding_identifier") that is not None or a list or tuple of ints and
// floats (NaN is a number): both stores write the record as JSON, which
// holds no other number (Fraction, Decimal, numpy scalars). Raises
// TypeError naming the record by `where` ("records[2].") and id, spelled as
// repr() does: "records[2] 'r7': embedding[0] must be an int or a float,
// not str". `id`, when given, names the record whose fields `record` holds
// (an update).
void require_number_record_vectors(nb::handle record, const std::string &where = "", nb::handle id = nb::handle());

// Refuses a vector holding NaN or an infinity before it is stored or sent:
// JSON cannot spell them, the database's vector type refuses them, and they
// compare as nothing. Raises ValueError "<field> must hold finite numbers,
// not nan".
void require_finite(double value, const char *field);
void require_finite(const std::vector<double> &values, const char *field);
// The same for a vector as a record holds it: the float items of a list or
// tuple are checked (no Python code runs); any other value is left to the
// writer that stores it.
void require_finite_vector(nb::handle vector, const char *field);
// Both vectors a record may hold ("embedding", "embedding_identifier"), each
// named with `where` before it ("records[2].embedding") when a batch is
// checked; they must hold ints and floats too (require_number_record_vectors).
void require_finite_record_vectors(nb::handle record, const std::string &where = "", nb::handle id = nb::handle());

// Cosine of two Python vectors, as cosine_similarity exposes it.
double cosine_py(nb::handle a, nb::handle b);

}  // namespace kvl
