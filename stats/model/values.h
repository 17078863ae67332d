// Value accessors: the tValue family.
//
// An accessor reads one datum where it lies (a field of the statistics record, a derived value,
// a text) and formats it. It holds a pointer to the datum and does not own it, except
// tTimeStringValue, which owns its text and its seconds value. Every Format and FormatHex of an
// accessor whose datum pointer is null answers "null".
//
// Integers print as unsigned 64-bit decimals ("%llu") and hexadecimals ("0x%llx") after they
// are widened to 64 bits: unsigned data with zeros, signed data with their sign, so a signed
// -1 prints as 18446744073709551615 and 0xffffffffffffffff. In engineering notation (format 2)
// an integer shows its own value: unsigned data as themselves, signed data with their sign.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "control/zyncontrol.h"

class tValue {
public:
    virtual ~tValue() = default;
    // Returns whether min, max, mean and derivative apply to the value.
    virtual bool IsNumeric() const = 0;
    // Returns the text of the value in the number format mode (1 plain, 2 engineering).
    virtual std::string Format(int mode, int digits) const = 0;
    // Returns the hexadecimal text of the value ("" where it has none).
    virtual std::string FormatHex() const = 0;
    // Returns the value as a double.
    virtual double AsDouble() const = 0;
    // Returns a new accessor over the same datum, or null where the accessor cannot be copied.
    virtual std::unique_ptr<tValue> Clone() const = 0;
};

// Widens an integer datum to the 64 bits it is printed with.
inline std::uint64_t WidenDatum(std::uint64_t value) { return value; }
inline std::uint64_t WidenDatum(std::uint32_t value) { return value; }
inline std::uint64_t WidenDatum(std::int32_t value)
{
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}
inline std::uint64_t WidenDatum(const Counter64& value) { return Counter64Get(&value); }

// Returns an integer datum as a double, keeping the sign of signed data.
inline double DatumAsDouble(std::uint64_t value) { return static_cast<double>(value); }
inline double DatumAsDouble(std::uint32_t value) { return static_cast<double>(value); }
inline double DatumAsDouble(std::int32_t value) { return static_cast<double>(value); }
inline double DatumAsDouble(const Counter64& value)
{
    return static_cast<double>(Counter64Get(&value));
}

// Returns the plain, engineering or hexadecimal text of an integer.
std::string FormatInteger(std::uint64_t widened, double value, int mode, int digits);
std::string FormatIntegerHex(std::uint64_t widened);

// Accessor over an integer datum: std::uint64_t, std::uint32_t, std::int32_t, or a record's
// Counter64 (an unsigned 64-bit counter kept in two halves).
template <typename T>
class tTemplateValue final : public tValue {
public:
    explicit tTemplateValue(const T* datum) : m_datum(datum) {}
    bool IsNumeric() const override { return true; }
    std::string Format(int mode, int digits) const override
    {
        if (m_datum == nullptr) {
            return "null";
        }
        return FormatInteger(WidenDatum(*m_datum), DatumAsDouble(*m_datum), mode, digits);
    }
    std::string FormatHex() const override
    {
        return m_datum == nullptr ? std::string("null") : FormatIntegerHex(WidenDatum(*m_datum));
    }
    double AsDouble() const override { return m_datum == nullptr ? 0.0 : DatumAsDouble(*m_datum); }
    std::unique_ptr<tValue> Clone() const override
    {
        return std::make_unique<tTemplateValue<T>>(m_datum);
    }

private:
    const T* m_datum;  // the datum read; not owned
};

// Accessor over a double: "%-.3f" plain, engineering notation in format 2, no hexadecimal.
class tDblValue final : public tValue {
public:
    explicit tDblValue(const double* datum) : m_datum(datum) {}
    bool IsNumeric() const override { return true; }
    std::string Format(int mode, int digits) const override;
    std::string FormatHex() const override;
    double AsDouble() const override;
    std::unique_ptr<tValue> Clone() const override;

private:
    const double* m_datum;  // the datum read; not owned
};

// Accessor over a NUL-terminated text; not numeric.
class tStringValue final : public tValue {
public:
    explicit tStringValue(const char* datum) : m_datum(datum) {}
    bool IsNumeric() const override { return false; }
    std::string Format(int mode, int digits) const override;
    std::string FormatHex() const override;
    double AsDouble() const override { return 0.0; }
    std::unique_ptr<tValue> Clone() const override;

private:
    const char* m_datum;  // the text read; not owned
};

// A time text read as seconds of the day. The text is parsed as "month/day/year h:m:s" or as
// "h:m:s"; the seconds are h*3600 + m*60 + s, with 12 hours added as often as needed to reach
// the reference time t0 (a 12-hour clock that passed noon or midnight keeps increasing). A text
// that is neither keeps the seconds value -1. Owns its text; cannot be cloned.
class tTimeStringValue final : public tValue {
public:
    tTimeStringValue(const char* text, double t0);
    bool IsNumeric() const override { return false; }
    std::string Format(int mode, int digits) const override;
    std::string FormatHex() const override;
    double AsDouble() const override { return m_seconds; }
    std::unique_ptr<tValue> Clone() const override { return nullptr; }

private:
    std::string m_text;       // the time text as given
    double m_seconds = -1.0;  // seconds of the day, -1 when the text is no time
};

// Builds the accessor that fits a datum's type.
std::unique_ptr<tValue> MakeValue(const Counter64* datum);
std::unique_ptr<tValue> MakeValue(const std::uint64_t* datum);
std::unique_ptr<tValue> MakeValue(const std::uint32_t* datum);
std::unique_ptr<tValue> MakeValue(const std::int32_t* datum);
std::unique_ptr<tValue> MakeValue(const double* datum);
std::unique_ptr<tValue> MakeValue(const char* datum);
