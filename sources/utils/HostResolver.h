#pragma once

// The system's resolver, asked directly and blocking: the platform layer
// under HostLookup, which alone calls it (on threads of its own).

#include <utils/HostLookup.h>

namespace hostresolver {

// The addresses of `name` (a host name; international names in their ASCII form).
HostLookup::Result byName(const QString& name);
// The name of `address`; the address itself as text when it has none.
HostLookup::Result byAddress(const QHostAddress& address);

} // namespace hostresolver
