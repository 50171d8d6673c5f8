#pragma once

// Compares secrets (a password's hash, a token, a credential) so that the
// time taken does not tell how many leading bytes were right.

#include <QByteArray>

namespace SecretCompare {

// Whether `a` and `b` are equal; without an early exit at the first
// difference (only a difference of length answers at once).
bool equal(const QByteArray& a, const QByteArray& b);

} // namespace SecretCompare
