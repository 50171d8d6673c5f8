#pragma once

// Questions of LED drivers to the registry of discovered services. The
// registry lives in a higher library: the drivers know it only through the
// shared pointer that GlobalSignals::SignalGetDiscoveryWrapper hands out and
// call its slots by name ("getWLED", ...), as they do across threads.
//
// The registry's library installs the resolver that gives the Qt object
// behind that pointer. Until it does, or while no registry exists, every
// question is answered with an empty list.

#include <utils/DiscoveryRecord.h>

#include <QList>

#include <memory>

class DiscoveryWrapper;
class QObject;

namespace orvexium::leds {

using DiscoveryObjectResolver = QObject* (*)(DiscoveryWrapper* registry);

// Installs (or, with null, removes) the resolver. Called by the registry's library.
void setDiscoveryObjectResolver(DiscoveryObjectResolver resolver);

// Calls the registry's slot `slotName` (no arguments, a QList<DiscoveryRecord>
// result): directly when the registry lives in the calling thread, else
// blocking queued; a job that may be asked to stop (JobStop) waits for the
// answer only until its stop, and gets none then. Empty when there is no
// registry or it cannot be asked.
QList<DiscoveryRecord> askDiscoveryRegistry(const std::weak_ptr<DiscoveryWrapper>& registry, const char* slotName);

} // namespace orvexium::leds
