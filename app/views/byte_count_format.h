#pragma once

// Byte counts and percentages as the user reads them.

#include <QCoreApplication>
#include <QLocale>
#include <QString>

#include <cstdint>

namespace brimvaler {

class ByteCountFormat {
    Q_DECLARE_TR_FUNCTIONS(ByteCountFormat)
public:
    // File style, decimal units: "Zero bytes", "1 byte", "N bytes" below 1,000; kilobytes without
    // fraction digits ("12 kB"), megabytes and up with one ("1.5 MB"), rounded half away from zero
    // and carried into the next unit when the rounding reaches 1,000.
    static QString format(std::int64_t bytes, const QLocale& locale = QLocale());
};

// A fraction as a whole percentage in the locale's form (0.456 is "46%"), halves away from zero.
QString formatPercent(double fraction, const QLocale& locale = QLocale());

}  // namespace brimvaler
