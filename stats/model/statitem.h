// Statistic items: one named statistic with its samples.
//
// iStatItem keeps what every item shows besides its values: the running sum of the values in
// its history window (for the mean), the last derivative (per second), and the minimum and
// maximum over every sample since the item was made. tStatItem is a live item that samples its
// value accessor; tFileStatItem holds the values of one column of a CSV log.
//
// Numbers that an item formats itself (mean, min, max, derivative, history points) use
// "%-7.3f" in the plain format and engineering notation in format 2. An item that has no
// number to show answers "-".
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "model/values.h"

class iStatItem {
public:
    explicit iStatItem(std::string name);
    virtual ~iStatItem() = default;
    iStatItem(const iStatItem&) = delete;
    iStatItem& operator=(const iStatItem&) = delete;

    // Returns the smallest value seen (the largest double before any).
    virtual double GetMin() const;
    // Returns the largest value seen (the most negative double before any).
    virtual double GetMax() const;
    // Returns the mean of the values held, or "-" when the item is not valid or holds none.
    virtual std::string MeanText(int mode, int digits) const;
    // Returns the minimum, or "-" when the item is not valid.
    virtual std::string MinText(int mode, int digits) const;
    // Returns the maximum, or "-" when the item is not valid.
    virtual std::string MaxText(int mode, int digits) const;
    // Returns the last derivative (per second), or "-" when the item is not valid.
    virtual std::string DerivativeText(int mode, int digits) const;
    // Returns the derivative at history point i: no item keeps one, so "-".
    virtual std::string DerivativeTextAt(int i, int mode, int digits) const;
    // Appends a value read from text (file items only; others ignore it).
    virtual void AddText(const char* text);
    // Takes a sample, dt seconds after the previous one, keeping at most historyLength points
    // (live items only; others ignore it).
    virtual void Update(double dt, int historyLength);
    // Returns point i of the values held, or "-" past either end.
    virtual std::string ValueTextAt(int i, int mode, int digits) const = 0;
    // Returns the current value.
    virtual std::string ValueText(int mode, int digits) const = 0;
    // Returns the hexadecimal text of the current value.
    virtual std::string HexText() const = 0;
    // Returns the number of values held.
    virtual int Count() const = 0;
    // Copies the first min(n, Count) values, oldest first, into array; returns how many.
    virtual int CopyHistory(double* array, int n) const = 0;

    // Returns the item's name.
    const std::string& Name() const { return m_name; }
    // Returns whether the item takes numeric samples.
    bool IsValid() const { return m_valid != 0; }
    // Returns the running sum of the values held.
    double Sum() const { return m_sum; }
    // Returns the last derivative.
    double Derivative() const { return m_derivative; }

protected:
    std::string m_name;          // the statistic's name, as shown and as logged
    std::uint8_t m_valid = 0;    // nonzero once numeric samples apply
    double m_sum = 0.0;          // sum of the values in the history window
    double m_derivative = 0.0;   // last derivative, per second
    double m_min;                // smallest value seen
    double m_max;                // largest value seen
};

// A live statistic: samples its value accessor into a sliding history.
class tStatItem final : public iStatItem {
public:
    // Makes an item over an accessor, which it owns; valid when the accessor is numeric.
    tStatItem(std::string name, std::unique_ptr<tValue> value);

    void Update(double dt, int historyLength) override;
    std::string ValueTextAt(int i, int mode, int digits) const override;
    std::string ValueText(int mode, int digits) const override;
    std::string HexText() const override;
    int Count() const override;
    int CopyHistory(double* array, int n) const override;

    // Returns the accessor.
    const tValue& Value() const { return *m_value; }

private:
    std::unique_ptr<tValue> m_value;  // owned; reads the datum where it lies
    std::deque<double> m_history;     // samples, oldest first; at most the history length
};

// A statistic read from a CSV log: one column's values.
class tFileStatItem final : public iStatItem {
public:
    explicit tFileStatItem(std::string name);

    // Appends the value of a field: a time text as seconds of the day (the previous time read
    // is the reference, so a 12-hour clock keeps increasing), else the field's leading number
    // (0 when there is none).
    void AddText(const char* text) override;
    std::string DerivativeText(int mode, int digits) const override;
    std::string ValueTextAt(int i, int mode, int digits) const override;
    std::string ValueText(int mode, int digits) const override;
    std::string HexText() const override;
    int Count() const override;
    int CopyHistory(double* array, int n) const override;

private:
    std::vector<double> m_values;  // the column's values in file order
    double m_lastTime = 0.0;       // the last time of day read, reference for the next
};
