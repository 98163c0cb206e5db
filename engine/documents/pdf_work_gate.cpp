/*
 * Holds a gate that lets one unit of PDF work run at a time across the process, by means of a
 * single shared polling permit. holdsPermit is a task-local flag, false by default. A Hold
 * acquires the permit on construction.
 */
#include "engine/documents/pdf_work_gate.h"

#include "platform/runtime/polling_permit.h"

namespace zorvane {
namespace {

platform::PollingPermit& permit() {
    static platform::PollingPermit instance;
    return instance;
}

}  // namespace

const platform::TaskLocal<bool>& PDFWorkGate::holdsPermit() {
    static const platform::TaskLocal<bool> local{false};
    return local;
}

bool PDFWorkGate::isOccupied() {
    return permit().isOccupied();
}

std::uint64_t PDFWorkGate::timesTaken() {
    return permit().timesTaken();
}

void PDFWorkGate::acquire() {
    platform::checkCancellation();
    permit().acquire(pollingPeriod);
}

PDFWorkGate::Hold::Hold() {
    acquire();
    // A cancellation that arrives while waiting gives the permit back before throwing, so it is
    // never left held.
    if (platform::isCancelled()) {
        release();
        throw platform::Cancelled();
    }
}

void PDFWorkGate::release() {
    permit().release();
}

}  // namespace zorvane
