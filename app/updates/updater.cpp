#include "app/updates/updater.h"

#include "app/updates/null_update_framework.h"

namespace brimvaler {

Updater::Updater(std::unique_ptr<UpdateFramework> framework, QObject* parent)
    : QObject(parent), framework_(std::move(framework)) {
    framework_->start(delegate_);
}

Updater& Updater::shared() {
    // Made once, also when first reached from two threads; kept until the process ends.
    static Updater* const instance = new Updater(std::make_unique<NullUpdateFramework>(Settings::standard()));
    return *instance;
}

}  // namespace brimvaler
