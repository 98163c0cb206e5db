#include "engine/documents/office_work_gate.h"

#include "platform/runtime/polling_permit.h"

namespace zorvane {
namespace {

platform::PollingPermit& permit() {
    static platform::PollingPermit instance;
    return instance;
}

}  // namespace

const platform::TaskLocal<bool>& OfficeWorkGate::holdsPermit() {
    static const platform::TaskLocal<bool> local{false};
    return local;
}

bool OfficeWorkGate::isOccupied() {
    return permit().isOccupied();
}

std::uint64_t OfficeWorkGate::timesTaken() {
    return permit().timesTaken();
}

void OfficeWorkGate::acquire() {
    permit().acquire(pollingPeriod);
}

OfficeWorkGate::Hold::Hold() {
    acquire();
    if (platform::isCancelled()) {
        release();
        throw platform::Cancelled();
    }
}

void OfficeWorkGate::release() {
    permit().release();
}

}  // namespace zorvane
