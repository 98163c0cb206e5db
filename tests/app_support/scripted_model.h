#pragma once

// A window model over the scripted service, its settings in a folder of the test's own.

#include <memory>

#include "app/model/compression_model.h"
#include "app/model/settings.h"
#include "tests/app_support/scripted_compression_service.h"
#include "tests/support/test_support.h"

namespace testing_support {

struct ScriptedModel {
    TempDir dir;
    std::shared_ptr<ScriptedCompressionService> service = std::make_shared<ScriptedCompressionService>();
    std::shared_ptr<brimvaler::Settings> settings =
        std::make_shared<brimvaler::Settings>(QString::fromStdString((dir / "brimvaler.ini").string()));
    brimvaler::CompressionModel model{service, nullptr, nullptr, settings};
};

}  // namespace testing_support
