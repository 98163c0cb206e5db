#pragma once

// The window model as the application shell uses it: what opened files, requests, the quit
// question and the menu-bar item call and read. The production one is the CompressionModel
// (CompressionShellModel); tests give a fake.

#include <QObject>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "app/model/app_mode.h"
#include "engine/vocabulary/compression_level.h"
#include "engine/vocabulary/export_format.h"

namespace brimvaler {

class CompressionModel;

class ShellModel : public QObject {
    Q_OBJECT
public:
    using Path = std::filesystem::path;

    using QObject::QObject;
    ~ShellModel() override = default;

    virtual void setMode(AppMode mode) = 0;
    virtual void addFilesToCompress(const std::vector<Path>& urls) = 0;
    // Switches to convert and queues one conversion batch, revealed when it ends.
    virtual void exportFiles(const std::vector<Path>& urls, zorvane::ExportFormat format) = 0;
    virtual void stop(AppMode mode) = 0;

    virtual bool isWorking() const = 0;
    virtual bool isWorkingOnlyInConvert() const = 0;
    virtual bool isScanningAny() const = 0;
    virtual std::optional<double> workProgress() const = 0;
    virtual int compressedFileCount() const = 0;
    // Some original is being put back from the Trash.
    virtual bool isReverting() const = 0;

    virtual zorvane::CompressionLevel level() const = 0;
    // Saves the level, changed or not.
    virtual void setLevel(zorvane::CompressionLevel level) = 0;

signals:
    // Something the reads above depend on may have changed.
    void changed();
};

// Calls read on the receiver's thread once for each burst of the model's changes: a change
// schedules one reading, and the changes that come before it runs join it.
QMetaObject::Connection onChangesCoalesced(ShellModel& model, QObject& receiver, std::function<void()> read);

// The window model behind the interface; it must outlive this object.
class CompressionShellModel final : public ShellModel {
    Q_OBJECT
public:
    explicit CompressionShellModel(CompressionModel& model, QObject* parent = nullptr);

    void setMode(AppMode mode) override;
    void addFilesToCompress(const std::vector<Path>& urls) override;
    void exportFiles(const std::vector<Path>& urls, zorvane::ExportFormat format) override;
    void stop(AppMode mode) override;
    bool isWorking() const override;
    bool isWorkingOnlyInConvert() const override;
    bool isScanningAny() const override;
    std::optional<double> workProgress() const override;
    int compressedFileCount() const override;
    bool isReverting() const override;
    zorvane::CompressionLevel level() const override;
    void setLevel(zorvane::CompressionLevel level) override;

private:
    CompressionModel& model_;
};

}  // namespace brimvaler
