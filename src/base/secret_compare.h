// Comparison of secrets (passwords, login digests) whose time does not
// depend on where the two texts first differ, so that a client timing its
// failed logins learns nothing of the stored value. Only the lengths may
// show.
#ifndef ZORVA_BASE_SECRET_COMPARE_H
#define ZORVA_BASE_SECRET_COMPARE_H

#include <string>

// True when a and b are the same bytes.
bool SecretEquals(const std::string& a, const std::string& b);
// True when a and b are the same apart from the case of ASCII letters (the
// hexadecimal digests are stored in either case).
bool SecretEqualsIgnoreCase(const std::string& a, const std::string& b);

#endif
