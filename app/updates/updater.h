#pragma once

// The process's software updater: the framework, started at once with the delegate that the
// views observe. The shared one is made on first use and lives as long as the process.

#include <QObject>

#include <memory>

#include "app/updates/update_delegate.h"
#include "app/updates/update_framework.h"

namespace brimvaler {

class Updater final : public QObject {
    Q_OBJECT
    Q_PROPERTY(brimvaler::UpdateDelegate* delegate READ delegatePointer CONSTANT)
    Q_PROPERTY(brimvaler::UpdateFramework* controller READ controllerPointer CONSTANT)
public:
    // Makes a delegate and starts the framework with it.
    explicit Updater(std::unique_ptr<UpdateFramework> framework, QObject* parent = nullptr);

    // The shipped framework over the standard settings.
    static Updater& shared();

    UpdateDelegate& delegate() { return delegate_; }
    UpdateFramework& controller() { return *framework_; }
    UpdateDelegate* delegatePointer() { return &delegate_; }
    UpdateFramework* controllerPointer() { return framework_.get(); }

private:
    UpdateDelegate delegate_;
    std::unique_ptr<UpdateFramework> framework_;
};

}  // namespace brimvaler
