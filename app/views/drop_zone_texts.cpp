#include "app/views/drop_zone_texts.h"

namespace brimvaler {

void DropZoneTexts::setIsConvert(bool convert) {
    if (convert == isConvert_) return;
    isConvert_ = convert;
    emit changed();
}

QString DropZoneTexts::label(bool isConvert) {
    return isConvert ? tr("Drop files to convert") : tr("Drop files to compress");
}

QString DropZoneTexts::hint(bool isConvert) {
    return isConvert ? tr("Or click to choose files to convert.")
                     : tr("Or click to choose files to compress.");
}

}  // namespace brimvaler
