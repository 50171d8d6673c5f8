/*
 * Compares two byte arrays without stopping at the first difference; only unequal lengths return
 * early.
 */
#include <utils/SecretCompare.h>

bool SecretCompare::equal(const QByteArray& a, const QByteArray& b)
{
	if (a.size() != b.size())
		return false;
	unsigned char difference = 0;
	for (qsizetype i = 0; i < a.size(); ++i)
		difference |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
	return difference == 0;
}
