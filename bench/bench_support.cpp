#include "bench_support.h"

#include <QStringList>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace vantri::bench {
namespace {

constexpr char RUNS_VARIABLE[] = "VANTRI_BENCH_RUNS";

const QStringList& words() {
    static const QStringList list =
        QStringLiteral("the quick brown fox jumps over a lazy dog while seven bright "
                       "stars shine above quiet hills and old rivers carry cold water "
                       "toward distant towns where people read letters by warm lamps "
                       "every evening after long days of careful work in green fields")
            .split(QLatin1Char(' '));
    return list;
}

QString format_number(double value) {
    return QString::number(value, 'f', value < 10 ? 3 : 1);
}

void print_line(const QString& line) {
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int repetitions(int default_count) {
    bool ok = false;
    const int count = qEnvironmentVariableIntValue(RUNS_VARIABLE, &ok);
    return ok && count > 0 ? count : default_count;
}

double Samples::median() const {
    if (values_.empty())
        return 0;
    std::vector<double> sorted = values_;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t middle = sorted.size() / 2;
    return sorted.size() % 2 == 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

double Samples::min() const {
    return values_.empty() ? 0 : *std::min_element(values_.begin(), values_.end());
}

double Samples::max() const {
    return values_.empty() ? 0 : *std::max_element(values_.begin(), values_.end());
}

void report(const QString& name, const Samples& samples, const QString& unit) {
    if (samples.empty()) {
        report_missing(name, QStringLiteral("no sample"));
        return;
    }
    print_line(QStringLiteral("%1  median %2 %3  spread %4..%5  n=%6")
                   .arg(name.leftJustified(44), format_number(samples.median()), unit,
                        format_number(samples.min()), format_number(samples.max()))
                   .arg(samples.count()));
}

void report_value(const QString& name, double value, const QString& unit, const QString& note) {
    QString line = QStringLiteral("%1  %2 %3").arg(name.leftJustified(44), format_number(value), unit);
    if (!note.isEmpty())
        line += QStringLiteral("  (%1)").arg(note);
    print_line(line.trimmed());
}

void report_missing(const QString& name, const QString& why) {
    print_line(QStringLiteral("%1  not measured: %2").arg(name.leftJustified(44), why));
}

QString sentence(int serial, int length) {
    // A small linear congruential walk over the word list, seeded by the serial.
    quint32 state = 2654435761u * static_cast<quint32>(serial + 1);
    QString text = QStringLiteral("Take %1:").arg(serial);
    while (text.size() < length) {
        state = state * 1664525u + 1013904223u;
        text += QLatin1Char(' ') + words()[static_cast<qsizetype>((state >> 8) % words().size())];
    }
    text.truncate(length - 1);
    if (text.endsWith(QLatin1Char(' ')))
        text[text.size() - 1] = QLatin1Char('s');
    return text + QLatin1Char('.');
}

double now_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

} // namespace vantri::bench
