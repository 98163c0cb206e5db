#include "engine/service/serial_gate.h"

#include "platform/runtime/task_context.h"

namespace zorvane {

SerialGate& SerialGate::video() {
    static SerialGate gate;
    return gate;
}

SerialGate& SerialGate::webm() {
    static SerialGate gate;
    return gate;
}

SerialGate& SerialGate::audio() {
    static SerialGate gate;
    return gate;
}

void SerialGate::acquire() {
    platform::checkCancellation();
    permit_.acquire(pollingPeriod);
    if (platform::isCancelled()) {
        permit_.release();
        throw platform::Cancelled();
    }
}

}  // namespace zorvane
