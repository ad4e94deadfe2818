#pragma once

#include <QString>

#include <vector>

// What every benchmark shares: repeated samples of one figure, the one line that reports them, and
// the texts they measure with.
namespace vantri::bench {

// The repetitions of a figure: the default, or VANTRI_BENCH_RUNS when set (at least 1).
int repetitions(int default_count);

class Samples {
public:
    void add(double value) { values_.push_back(value); }
    bool empty() const { return values_.empty(); }
    int count() const { return static_cast<int>(values_.size()); }
    double median() const;
    double min() const;
    double max() const;

private:
    std::vector<double> values_;
};

// One figure on its own line of standard output:
//   "<name>  median 12.3 ms  spread 11.0..14.2  n=7"
void report(const QString& name, const Samples& samples, const QString& unit);
// A single derived value (a ratio, a size), with what it was derived from.
void report_value(const QString& name, double value, const QString& unit, const QString& note = QString());
// A figure that could not be measured, and why; the benchmark carries on with the others.
void report_missing(const QString& name, const QString& why);

// An English sentence of exactly length characters, different for every serial (the stand-ins
// cache their audio by text, so a new serial means audio made afresh).
QString sentence(int serial, int length);

// Milliseconds of a steady clock, for spans measured across threads.
double now_ms();

} // namespace vantri::bench
