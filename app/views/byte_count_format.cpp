/*
 * Formats byte counts in decimal units, using the locale's digits and sign and translated unit
 * patterns, and formats fractions as whole percentages. format picks the smallest unit whose
 * rounded count stays under that unit's limit, rounding in integers, and only the final tenths are
 * shown through a double.
 */
#include "app/views/byte_count_format.h"

#include <array>
#include <cmath>
#include <limits>

namespace brimvaler {

QString ByteCountFormat::format(std::int64_t bytes, const QLocale& locale) {
    if (bytes == 0) return tr("Zero bytes");
    // The magnitude, also of the most negative count.
    const std::uint64_t magnitude =
        bytes < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(bytes) : static_cast<std::uint64_t>(bytes);
    const QString sign = bytes < 0 ? locale.negativeSign() : QString();
    if (magnitude == 1) return sign + tr("1 byte");
    if (magnitude < 1000)
        return tr("%1 bytes").arg(sign + locale.toString(static_cast<qulonglong>(magnitude)));

    // QT_TR_NOOP marks the patterns for translation extraction; tr(units[u]) translates each one
    // when it is used.
    static const std::array<const char*, 6> units{QT_TR_NOOP("%1 kB"), QT_TR_NOOP("%1 MB"),
                                                  QT_TR_NOOP("%1 GB"), QT_TR_NOOP("%1 TB"),
                                                  QT_TR_NOOP("%1 PB"), QT_TR_NOOP("%1 EB")};
    std::uint64_t unit = 1000;
    for (std::size_t u = 0; u < units.size(); ++u) {
        // Kilobytes show whole numbers, larger units tenths: the count in steps of that size,
        // rounded half away from zero without going through floating point.
        const int digits = u == 0 ? 0 : 1;
        // A step is one whole kB, or one tenth of a larger unit. For example, 1,549,999 bytes: in
        // kB the count is 1549, remainder 999, which rounds up to 1550, not below 1000; in MB the
        // step is 100,000, the count is 15, remainder 49,999, so 15 stays and the result is "1.5
        // MB".
        const std::uint64_t step = digits == 0 ? unit : unit / 10;
        std::uint64_t steps = magnitude / step;
        // Half away from zero: for 999,500 bytes the kB count rounds to 1000, which reaches the
        // limit, so the value carries into MB as "1.0 MB".
        if (2 * (magnitude % step) >= step) ++steps;
        const std::uint64_t limit = digits == 0 ? 1000 : 10000;
        // The final unit takes any count, and the overflow test keeps unit *= 1000 from wrapping.
        const bool last = u + 1 == units.size() || unit > std::numeric_limits<std::uint64_t>::max() / 1000;
        if (steps < limit || last) {
            const QString number = digits == 0 ? locale.toString(static_cast<qulonglong>(steps))
                                               : locale.toString(static_cast<double>(steps) / 10.0, 'f', 1);
            return tr(units[u]).arg(sign + number);
        }
        unit *= 1000;
    }
    // Not reached, because the last unit always returns.
    return {};
}

QString formatPercent(double fraction, const QLocale& locale) {
    // std::round sends halves away from zero: 0.125 becomes 12.5, which rounds to 13.
    const double percent = std::round(fraction * 100.0);
    // Non-finite or very large values use the double overload, because converting them to
    // qlonglong would be out of range.
    if (!std::isfinite(percent) || std::fabs(percent) > 1e15)
        return locale.toString(percent) + locale.percent();
    return locale.toString(static_cast<qlonglong>(percent)) + locale.percent();
}

}  // namespace brimvaler
