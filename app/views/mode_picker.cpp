#include "app/views/mode_picker.h"

#include <QKeySequence>

namespace brimvaler {

std::optional<AppMode> appModeAt(int index) {
    if (index < 0 || index >= static_cast<int>(allAppModes.size())) return std::nullopt;
    return allAppModes[static_cast<std::size_t>(index)];
}

template <class T>
void ModePickerState::store(T& field, T value) {
    if (field == value) return;
    field = value;
    emit changed();
}

void ModePickerState::setMode(AppMode mode) {
    store(mode_, mode);
}

void ModePickerState::setModeIndex(int index) {
    if (const auto mode = appModeAt(index)) setMode(*mode);
}

void ModePickerState::setIsCompressWorking(bool working) {
    store(isCompressWorking_, working);
}

void ModePickerState::setIsConvertWorking(bool working) {
    store(isConvertWorking_, working);
}

void ModePickerState::pointerEntered(int index) {
    if (const auto mode = appModeAt(index)) store(hovered_, std::optional<AppMode>(mode));
}

void ModePickerState::pointerLeft(int index) {
    if (appModeAt(index) && hovered_ == appModeAt(index)) store(hovered_, std::optional<AppMode>());
}

QString ModePickerState::title(AppMode mode) {
    return mode == AppMode::convert ? tr("Convert") : tr("Compress");
}

QString ModePickerState::helpText(AppMode mode) {
    const QKeySequence shortcut(Qt::CTRL | (mode == AppMode::convert ? Qt::Key_2 : Qt::Key_1));
    return tr("%1 (%2)").arg(title(mode), shortcut.toString(QKeySequence::NativeText));
}

bool ModePickerState::showsDot(AppMode mode) const {
    const bool working = mode == AppMode::convert ? isConvertWorking_ : isCompressWorking_;
    return working && !isSelected(mode);
}

double ModePickerState::foregroundOpacity(AppMode mode) const {
    if (isSelected(mode)) return 0.95;
    return hovered_ == mode ? 0.78 : 0.52;
}

void ModeButtonState::setPicker(ModePickerState* picker) {
    if (picker == picker_) return;
    disconnect(pickerChanged_);
    picker_ = picker;
    if (picker_)
        pickerChanged_ = connect(picker_, &ModePickerState::changed, this, &ModeButtonState::changed);
    emit changed();
}

void ModeButtonState::setModeIndex(int index) {
    const auto mode = appModeAt(index);
    if (!mode || *mode == mode_) return;
    mode_ = *mode;
    emit changed();
}

}  // namespace brimvaler
