/*
 * Exercises TDataSource through a bare device: its polling schedule, quality figure, parameter
 * readers, data readiness, inform items, sub-device states and log lines. Parameters go in through
 * AddParameter and come out through the typed readers, which look the key up without regard to
 * case, mark it as used, convert and range-check the value and log a line when they use something
 * other than what was given. The device is built anew in each test, and in the larger tables for
 * each row, because used marks, known ranges and lines already logged stay with it. Tests that
 * depend on time or on log output set up the fake clock or the log capture before they create the
 * device.
 */
#include "core/device/data_source.h"

#include <gtest/gtest.h>

#include "core/support/logger.h"
#include "platform/rtl/clock.h"

namespace {

// TDateTime counts in days, so a second is 1/86400 of one.
constexpr TDateTime kSecond = 1.0 / 86400.0;

// Adds nothing to the base class but the address 5, which shows up as [5] in the log lines below,
// and the ID 17.
class Device : public TDataSource {
 public:
  Device() : TDataSource(5, 17) {}
};

// A minimal sub-device; the tests look only at the state it inherits.
class Row : public TSubDevice {
 public:
  std::string GetColumnText(int32_t Col) override { return std::to_string(Col); }
};

// A polling thread whose stop request the test can switch while the device holds a pointer to it.
class Thread : public IPollingThread {
 public:
  bool Terminated() const override { return Stop; }
  bool Stop = false;
};

TEST(DataSource, StartsWithItsInitialValues) {
  Device d;
  EXPECT_EQ(d.HUXAddress, 5);
  EXPECT_EQ(d.ID, 17);
  // The default ID ends in a blank, which is why log lines of an unnamed device read "NONE [5]"
  // but those of a named one "DEV[5]".
  EXPECT_EQ(d.DeviceID, "NONE ");
  EXPECT_EQ(d.ProtocolID, "n\\a");
  EXPECT_EQ(d.HUXVersion, "n\\a");
  EXPECT_EQ(d.State, 0);
  EXPECT_EQ(d.GetAddressText(), "5");
  EXPECT_EQ(d.GetQuality(0), 0);
  EXPECT_EQ(d.GetErrorCount(), 0);
  EXPECT_TRUE(d.SubDeviceHeadings.empty());
  EXPECT_FALSE(d.IsTerminated());
  // The outputs start with other values, so a call that left them untouched would fail the checks.
  int32_t cols = 9, rows = 9;
  std::string caption = "x";
  d.GetSubTableInfo(0, cols, rows, caption);
  EXPECT_EQ(cols, 0);
  EXPECT_EQ(rows, 0);
  EXPECT_EQ(caption, "");
}

TEST(DataSource, NeedIOFollowsPeriodImmediateRequestAndClock) {
  TFakeClock clock;
  TClockGuard guard(&clock);
  Device d;
  EXPECT_FALSE(d.NeedIO());  // period 0: only on request
  d.ImmediatelyDoIO();
  EXPECT_TRUE(d.NeedIO());
  // AfterIO stamps the exchange with the current clock and clears the immediate request; until
  // then the request stays pending.
  d.AfterIO();
  EXPECT_EQ(d.LastExchange, clock.Now());
  EXPECT_FALSE(d.NeedIO());

  d.SetPeriod(10 * kSecond);
  // Advance counts milliseconds: 9999 is one short of the 10 s period, and the next one reaches
  // it, so a device is due at exactly its period.
  clock.Advance(9999);
  EXPECT_FALSE(d.NeedIO());
  clock.Advance(1);
  EXPECT_TRUE(d.NeedIO());
  d.AfterIO();
  EXPECT_FALSE(d.NeedIO());

  clock.SetNow(clock.Now() - 3600 * kSecond);  // clock set back below LastExchange
  // A last exchange that lies in the future makes the device due at once. Otherwise it would stay
  // silent for the hour the clock needs to catch up.
  EXPECT_TRUE(d.NeedIO());

  d.SetPeriod(0);
  // Period 0 outranks the clock check: the last exchange still lies in the future, yet nothing is
  // due.
  EXPECT_FALSE(d.NeedIO());
}

TEST(DataSource, ShiftTimeMovesLastExchangeAndMarksTheDevice) {
  TFakeClock clock;
  TClockGuard guard(&clock);
  Device d;
  d.AfterIO();
  const TDateTime last = d.LastExchange;
  // The shift is in days too: -0.5 moves the stamp back 12 hours.
  d.ShiftTime(-0.5);
  EXPECT_DOUBLE_EQ(d.LastExchange, last - 0.5);
  EXPECT_TRUE(d.TimeShifted);
}

struct QualityCase {
  uint8_t Exchanges, Failures, Quality;
};

TEST(DataSource, QualityRoundsHalvesToEvenAndCutsBelowTen) {
  // Quality is the share of exchanges without failure in percent. 7 of 8 is 87.5 and goes to the
  // even 88, 5 of 8 is 62.5 and goes to 62. 3 of 30 is exactly 10 and stays, 2 of 30 is 6.7 and
  // becomes 0. No exchanges at all give 0 as well.
  const QualityCase cases[] = {{0, 0, 0},    {8, 1, 88},  {8, 3, 62}, {8, 0, 100}, {10, 10, 0},
                               {30, 27, 10}, {30, 28, 0}, {3, 1, 67}, {16, 1, 94}, {200, 1, 100}};
  Device d;
  for (const QualityCase& c : cases) {
    d.WindowExchanges = c.Exchanges;
    d.WindowFailures = c.Failures;
    EXPECT_EQ(d.GetQuality(0), c.Quality) << int(c.Exchanges) << "/" << int(c.Failures);
  }
}

TEST(DataSource, TypedReadersConvertAndMarkUsed) {
  Device d;
  d.AddParameter("HALF", 2.5);
  d.AddParameter("ODD", 3.5);
  d.AddParameter("BIG", 300.0);
  d.AddParameter("HEX", uint32_t{0xFFFFFFFF});
  d.AddParameter("NAME", "Maindoor");
  d.AddParameter("PERIOD", 20.0);
  d.AddParameter("ZERO", 0.0);

  int32_t i = 0;
  EXPECT_TRUE(d.GetParamInt("HALF", i, 7));
  // Halves round to the even neighbour: 2.5 gives 2, while 3.5 below gives 4.
  EXPECT_EQ(i, 2);
  EXPECT_TRUE(d.FindParameter("HALF")->Used);
  EXPECT_TRUE(d.GetParamInt("odd", i, 7));
  EXPECT_EQ(i, 4);

  uint8_t b = 0;
  // 300 - 256 = 44.
  EXPECT_TRUE(d.GetParamByte("BIG", b, 1));  // the low byte
  EXPECT_EQ(b, 44);
  uint32_t dw = 0;
  EXPECT_TRUE(d.GetParamDWord("HEX", dw, 1));
  EXPECT_EQ(dw, 0xFFFFFFFFu);

  double f = 0;
  EXPECT_TRUE(d.GetParamFloat("PERIOD", f, 1));
  EXPECT_DOUBLE_EQ(f, 20.0);
  // Preset to the opposite of the expected result, so the reader must really write it.
  bool flag = true;
  EXPECT_TRUE(d.GetParamBool("ZERO", flag, true));
  EXPECT_FALSE(flag);
  EXPECT_TRUE(d.GetParamBool("BIG", flag, false));
  EXPECT_TRUE(flag);
  std::string s;
  EXPECT_TRUE(d.GetParamStr("NAME", s, "x"));
  EXPECT_EQ(s, "Maindoor");
  EXPECT_TRUE(d.GetParamStr("PERIOD", s, "x"));
  EXPECT_EQ(s, "20");
  EXPECT_TRUE(d.FindParameter("ZERO")->Used);
  EXPECT_FALSE(d.FindParameter("HEX") == nullptr);
}

// A value that is no number names its key (as the file writes it) and its
// value; the message stays the conversion's own, and the field keeps what it
// held.
TEST(DataSource, ValueThatDoesNotConvertNamesKeyAndValue) {
  // Selects which typed reader a row goes through.
  enum Reader { Int, DWord, Byte, Float, Bool };
  const struct {
    Reader R;
    Variant V;
    const char* Text;
  } cases[] = {
      {Int, "abc", "abc"}, {Int, "", ""},         {DWord, "7x", "7x"},
      {Byte, "-", "-"},    {Float, "1,5", "1,5"}, {Bool, "maybe", "maybe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    Device d;
    d.AddParameter("Addr0", c.V);
    // The fields hold 7, which is neither the default 1 nor 0, so a reader that wrote anything
    // before it raised would be noticed. The flag likewise holds the opposite of its default.
    int32_t i = 7;
    uint32_t dw = 7;
    uint8_t b = 7;
    double f = 7;
    bool flag = true;
    try {
      switch (c.R) {
        case Int: d.GetParamInt("ADDR0", i, 1); break;
        case DWord: d.GetParamDWord("ADDR0", dw, 1); break;
        case Byte: d.GetParamByte("ADDR0", b, 1); break;
        case Float: d.GetParamFloat("ADDR0", f, 1); break;
        case Bool: d.GetParamBool("ADDR0", flag, false); break;
      }
      ADD_FAILURE() << "no exception";
    } catch (const EParameterError& e) {
      EXPECT_EQ(e.Message(), "Invalid variant type cast");
      // The key was looked up as ADDR0; the error has to carry the spelling it was added with.
      EXPECT_EQ(e.Name, "Addr0");
      EXPECT_EQ(e.Value, c.Text);
    }
    EXPECT_EQ(i, 7);
    EXPECT_EQ(dw, 7u);
    EXPECT_EQ(b, 7);
    EXPECT_EQ(f, 7.0);
    EXPECT_TRUE(flag);
  }
  Device d;
  d.AddParameter("TOP", 4294967295.0);
  d.AddParameter("NUL", 0.0);
  uint32_t dw = 1;
  EXPECT_TRUE(d.GetParamDWord("TOP", dw, 1));
  EXPECT_EQ(dw, 4294967295u);
  EXPECT_TRUE(d.GetParamDWord("NUL", dw, 1));
  EXPECT_EQ(dw, 0u);
}

// A number outside the key's range, or one the reader's type cannot hold,
// is not taken: the default and false, as for an absent key. A negative
// unsigned number is its unsigned 32-bit form and a byte the low byte of
// that (-1: 255); a time-out or retry above its bound takes the bound, a
// negative one the default.
// Each with one line at the warning level naming the device, the key and
// the value as the file writes them, and what is used. What lies within is
// taken (rounded for the integer readers).
TEST(DataSource, NumberOutOfRangeIsRefusedBoundedOrCutAndSaysSoOnce) {
  // Int to Float are the plain readers with a range; Bounded, Clamped and Listed differ in what
  // they do with a number outside it.
  enum Reader { Int, DWord, Byte, Float, Bounded, Clamped, Listed };
  // Integer readers round before they compare, so 16.4 passes a maximum of 16 and -0.4 passes as
  // byte 0. For DWord -5 becomes 4294967296 - 5 = 4294967291, and for Byte the low byte of that,
  // 251. This wrapping ends at -2147483648; one below is refused. A range with minimum 0 refuses a
  // negative number before any wrapping.
  const struct {
    Reader R;
    Variant Given;  // Empty: no parameter
    double Min, Max;
    bool Taken;
    double Value;
    const char* Line;  // "": none
  } cases[] = {
      {Int, Variant(), 0, 16, false, 4, ""},
      {Int, 0.0, 0, 16, true, 0, ""},
      {Int, 16.0, 0, 16, true, 16, ""},
      {Int, 2.5, 0, 16, true, 2, ""},
      {Int, 16.4, 0, 16, true, 16, ""},
      {Int, 17.0, 0, 16, false, 4, "DEV[5] Retry 17 is out of range, default 4 used"},
      {Int, -5.0, 0, 16, false, 4, "DEV[5] Retry -5 is out of range, default 4 used"},
      {Int, "100000", 0, 60000, false, 4, "DEV[5] Retry 100000 is out of range, default 4 used"},
      {Int, 99999999999.0, -1e300, 1e300, false, 4, "DEV[5] Retry 99999999999 is out of range, default 4 used"},
      {Int, 1e20, -1e300, 1e300, false, 4, "DEV[5] Retry 1E20 is out of range, default 4 used"},
      {Int, -2147483648.0, -1e300, 1e300, true, -2147483648.0, ""},
      {DWord, -5.0, -1e300, 1e300, true, 4294967291.0, "DEV[5] Retry -5 is out of range, 4294967291 used"},
      {DWord, -1.0, 0, 0xFFFF, false, 4, "DEV[5] Retry -1 is out of range, default 4 used"},
      {DWord, -2147483648.0, -1e300, 1e300, true, 2147483648.0,
       "DEV[5] Retry -2147483648 is out of range, 2147483648 used"},
      {DWord, -2147483649.0, -1e300, 1e300, false, 4, "DEV[5] Retry -2147483649 is out of range, default 4 used"},
      {DWord, 4294967296.0, -1e300, 1e300, false, 4, "DEV[5] Retry 4294967296 is out of range, default 4 used"},
      {DWord, uint32_t{0xFFFFFFFF}, -1e300, 1e300, true, 4294967295.0, ""},
      {Byte, 300.0, -1e300, 1e300, true, 44, "DEV[5] Retry 300 is out of range, 44 used"},
      {Byte, 4294967295.0, -1e300, 1e300, true, 255, "DEV[5] Retry 4294967295 is out of range, 255 used"},
      {Byte, 4294967296.0, -1e300, 1e300, false, 4, "DEV[5] Retry 4294967296 is out of range, default 4 used"},
      {Byte, -1.0, -1e300, 1e300, true, 255, "DEV[5] Retry -1 is out of range, 255 used"},
      {Byte, -5.0, -1e300, 1e300, true, 251, "DEV[5] Retry -5 is out of range, 251 used"},
      {Byte, -0.4, -1e300, 1e300, true, 0, ""},
      {Byte, -1.0, 0, 200, false, 4, "DEV[5] Retry -1 is out of range, default 4 used"},
      {Byte, 255.0, -1e300, 1e300, true, 255, ""},
      {Float, -0.5, 0, 1e300, false, 4, "DEV[5] Retry -0.5 is out of range, default 4 used"},
      {Float, 0.5, 0, 1e300, true, 0.5, ""},
      {Bounded, 17.0, 0, 16, true, 16, "DEV[5] Retry 17 is out of range, 16 used"},
      {Bounded, 60001.0, 0, 60000, true, 60000, "DEV[5] Retry 60001 is out of range, 60000 used"},
      {Bounded, 1e20, 0, 60000, true, 60000, "DEV[5] Retry 1E20 is out of range, 60000 used"},
      {Bounded, 60000.0, 0, 60000, true, 60000, ""},
      {Bounded, -5.0, 0, 60000, false, 4, "DEV[5] Retry -5 is out of range, default 4 used"},
      // a number outside takes the nearer end
      {Clamped, 5e9, INT32_MIN, INT32_MAX, true, 2147483647,
       "DEV[5] Retry 5000000000 is out of range, 2147483647 used"},
      {Clamped, -5e9, INT32_MIN, INT32_MAX, true, -2147483648.0,
       "DEV[5] Retry -5000000000 is out of range, -2147483648 used"},
      {Clamped, 1e300, INT32_MIN, INT32_MAX, true, 2147483647, "DEV[5] Retry 1E300 is out of range, 2147483647 used"},
      {Clamped, 7.5, INT32_MIN, INT32_MAX, true, 8, ""},
      // a number the driver checks itself: as written, rounded, no line
      {Listed, Variant(), 300, 115200, false, 4, ""},
      {Listed, 9600.5, 300, 115200, true, 9600, ""},
      {Listed, -1.0, 300, 115200, true, -1, ""},
      {Listed, 99999999999.0, 300, 115200, true, 99999999999.0, ""},
      {Listed, 1e20, 300, 115200, true, 1e20, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    TLogCapture log;
    Device d;
    // A set ID replaces the padded default, so the expected lines start with "DEV[5]".
    d.DeviceID = "DEV";
    // Rows without a value add no parameter and so test the default for an absent key.
    if (!c.Given.IsEmpty()) d.AddParameter("Retry", c.Given);
    const TParamRange range{.Min = c.Min, .Max = c.Max};
    double value = -1;
    bool taken = false;
    for (int read = 0; read < 2; ++read) {  // a key read again says it once
      switch (c.R) {
        case Int: {
          int32_t v = -1;
          taken = d.GetParamInt("RETRY", v, 4, range);
          value = v;
          break;
        }
        case DWord: {
          uint32_t v = 0;
          taken = d.GetParamDWord("RETRY", v, 4, range);
          value = v;
          break;
        }
        case Byte: {
          uint8_t v = 0;
          taken = d.GetParamByte("RETRY", v, 4, range);
          value = v;
          break;
        }
        case Float: taken = d.GetParamFloat("RETRY", value, 4, range); break;
        case Bounded: {
          int32_t v = -1;
          // Only the upper bound is passed; the lower one of 0 is built in, as the row with -5
          // shows.
          taken = d.GetParamBounded("RETRY", v, 4, static_cast<int32_t>(c.Max));
          value = v;
          break;
        }
        case Clamped: {
          int32_t v = -1;
          taken =
              d.GetParamInt("RETRY", v, 4, {.Min = c.Min, .Max = c.Max, .AboveTakesMax = true, .BelowTakesMin = true});
          value = v;
          break;
        }
        // Writes straight into the double, since a listed number such as 1e20 would fit no integer
        // type.
        case Listed: taken = d.GetParamListed("RETRY", value, 4, range); break;
      }
    }
    EXPECT_EQ(taken, c.Taken);
    // Compared as double, which holds each 32-bit integer exactly.
    EXPECT_EQ(value, c.Value);
    if (*c.Line) {
      // Has to stop the test here, because the next lines index the first entry.
      ASSERT_EQ(log.Lines().size(), 1u);
      EXPECT_EQ(log.Lines()[0].Priority, LOG_WARNING);
      EXPECT_EQ(log.Lines()[0].Text, c.Line);
    } else {
      EXPECT_TRUE(log.Texts().empty());
    }
    // The range of a key is noted even when the key is absent, and it is found whatever the case:
    // added as Retry, read as RETRY, asked for as retry.
    EXPECT_EQ(d.NumericKeys().count("retry"), 1u);
    if (c.R == Listed) {
      EXPECT_EQ(d.NumericKeys().at("retry").Max, c.Max);  // the values the driver takes
    }
  }
  // What is used may be the caller's own words.
  TLogCapture log;
  Device d;
  d.AddParameter("ADDR3", 70000.0);
  uint32_t a = 9;
  // 70000 is above 0xFFFF, so the default 0 is stored and false returned, while the Instead text
  // takes the place of "default 0 used" in the line.
  EXPECT_FALSE(d.GetParamDWord("ADDR3", a, 0, {.Max = 0xFFFF, .Instead = kTakenAsAbsent}));
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"NONE [5] ADDR3 70000 is out of range, the key is taken as absent"});
}

// A key's value as a field of fewer bits takes it: its low bits; a value
// with bits beyond says so once, and the key's range is the field's.
TEST(DataSource, LowBitsOfAValueAreTakenAndAWiderValueSaysSo) {
  // 70000 - 65536 = 4464 and 261 - 256 = 5. In the last row 65797 is smaller than the mask taken
  // as a number, yet bit 8 falls into its gap and is lost, so the line is due: bits decide here,
  // not size.
  const struct {
    uint32_t Given, Mask, Used;
    const char* Line;  // "": none
  } cases[] = {
      {70000, 0xFFFF, 4464, "DEV[5] ADDR0 70000 is out of range, 4464 used"},
      {65535, 0xFFFF, 65535, ""},
      {261, 0xFF, 5, "DEV[5] ADDR0 261 is out of range, 5 used"},
      {0x00010105, 0x00FF00FF, 0x00010005, "DEV[5] ADDR0 65797 is out of range, 65541 used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Given);
    TLogCapture log;
    Device d;
    d.DeviceID = "DEV";
    d.AddParameter("ADDR0", c.Given);
    uint32_t v = 0;
    // Read whole first, without a line; ParamLowBits then cuts the value and replaces the key's
    // noted range by the mask.
    EXPECT_TRUE(d.GetParamDWord("ADDR0", v, 0));
    for (int read = 0; read < 2; ++read) EXPECT_EQ(d.ParamLowBits("ADDR0", v, c.Mask), c.Used);
    EXPECT_EQ(log.Texts(), *c.Line ? std::vector<std::string>{c.Line} : std::vector<std::string>{});
    EXPECT_EQ(d.NumericKeys().at("ADDR0").Max, c.Mask);
  }
  // The reader says it itself when told the field: the value stays whole.
  const struct {
    double Given;
    uint32_t Value;
    const char* Line;
  } reads[] = {
      {-1, 0xFFFFFFFF, "DEV[5] ADDR0 -1 is out of range, 255 used"},
      {261, 261, "DEV[5] ADDR0 261 is out of range, 5 used"},
      {255, 255, ""},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.Given);
    TLogCapture log;
    Device d;
    d.DeviceID = "DEV";
    d.AddParameter("ADDR0", c.Given);
    uint32_t v = 0;
    // The last argument is the field's mask. It affects only the log line and the noted range: -1
    // is stored as 0xFFFFFFFF, and the line names its low byte, 255.
    for (int read = 0; read < 2; ++read) EXPECT_TRUE(d.GetParamDWord("ADDR0", v, 0, {}, 0xFF));
    EXPECT_EQ(v, c.Value);
    EXPECT_EQ(log.Texts(), *c.Line ? std::vector<std::string>{c.Line} : std::vector<std::string>{});
    EXPECT_EQ(d.NumericKeys().at("ADDR0").Max, 0xFF);
  }
}

TEST(DataSource, MissingParameterGivesDefaultAndFalse) {
  Device d;
  int32_t i = 0;
  EXPECT_FALSE(d.GetParamInt("NONE", i, -1));
  EXPECT_EQ(i, -1);
  std::string s;
  EXPECT_FALSE(d.GetParamStr("NONE", s, "def"));
  EXPECT_EQ(s, "def");
  uint8_t b = 0;
  EXPECT_FALSE(d.GetParamByte("NONE", b, 40));
  EXPECT_EQ(b, 40);
  // Asking for a missing key must not create it.
  EXPECT_EQ(d.FindParameter("NONE"), nullptr);
}

TEST(DataSource, TextThatIsNoNumberRaisesForTheCaller) {
  Device d;
  d.AddParameter("PERIOD", "abc");
  int32_t i = 5;
  try {
    d.GetParamInt("PERIOD", i, 0);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Invalid variant type cast");
  }
  // The key is marked as used before the conversion, so a value that fails to convert still counts
  // as looked up.
  EXPECT_TRUE(d.FindParameter("PERIOD")->Used);
  double f = 0;
  // The readers raise EParameterError, which therefore has to remain catchable as EVariantError.
  EXPECT_THROW(d.GetParamFloat("PERIOD", f, 0), EVariantError);
  std::string s;
  // The failed numeric reads leave the parameter as it was, and it can still be read as text.
  EXPECT_TRUE(d.GetParamStr("PERIOD", s, ""));
  EXPECT_EQ(s, "abc");
}

TEST(DataSource, PeriodParamSetsThePeriodInTheDriversUnit) {
  const struct {
    TPeriodUnit Unit;
    double Default;
    bool Given;  // a PERIOD line with Value
    double Value;
    TDateTime Period;
  } cases[] = {
      {TPeriodUnit::Seconds, 7, false, 0, 7 * kSecond},
      {TPeriodUnit::Seconds, 7, true, 2.5, 2.5 * kSecond},
      {TPeriodUnit::Minutes, 0.5, false, 0, 30 * kSecond},
      {TPeriodUnit::Minutes, 0.5, true, 10, 600 * kSecond},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Period / kSecond);
    Device d;
    if (c.Given) d.AddParameter("Period", c.Value);
    // The return value stays in the driver's unit while Period is kept in days: a default of 0.5
    // minutes returns 0.5 and sets 30 seconds.
    EXPECT_DOUBLE_EQ(d.PeriodParam(c.Unit, c.Default), c.Given ? c.Value : c.Default);
    EXPECT_DOUBLE_EQ(d.Period, c.Period);
    if (c.Given) {
      EXPECT_TRUE(d.FindParameter("PERIOD")->Used);
    }
  }
  // A negative PERIOD is out of range: the default.
  {
    Device d;
    d.AddParameter("PERIOD", -5.0);
    EXPECT_DOUBLE_EQ(d.PeriodParam(TPeriodUnit::Minutes, 0.5), 0.5);
    EXPECT_DOUBLE_EQ(d.Period, 30 * kSecond);
  }
  // A value that is no number leaves the period as it was.
  Device d;
  // A period other than the default, so that the check at the end can tell whether the failed call
  // changed it.
  d.SetPeriod(kSecond);
  d.AddParameter("PERIOD", "abc");
  EXPECT_THROW(d.PeriodParam(TPeriodUnit::Minutes, 1), EVariantError);
  EXPECT_DOUBLE_EQ(d.Period, kSecond);
}

TEST(DataSource, FirstDefinitionOfAParameterWinsWhateverTheCase) {
  Device d;
  d.AddParameter("Debug", 2.0);
  // Dropped as a duplicate of Debug, so ReadParameters finds 2 and not 0.
  d.AddParameter("DEBUG", 0.0);
  EXPECT_EQ(d.Parameters().size(), 1u);
  d.ReadParameters();
  EXPECT_EQ(d.Debug, 2);
}

// The parameters no reader looked up, in the order they are written; a
// key numbered like one looked up (the same name with other digits) is known.
TEST(DataSource, ParametersNoReaderLookedUpAreUnknown) {
  Device d;
  // ADDR7, PASS12 and SNUM3.4 are covered by the look-ups of ADDR0, PASS0 and SNUM0.0 below, as
  // they differ in digits only. ADDRX is not, because X is no digit.
  const char* const given[] = {"ADDR0", "ADDR7", "PASS12", "SNUM3.4", "PERIDO", "ADDRX", "NYLDE", "DEBUG"};
  // Line numbers fall while the index rises: PERIDO gets 20 - 4 = 16 and ADDRX 20 - 5 = 15. The
  // result must therefore be sorted by line and not by order of adding.
  for (size_t i = 0; i < std::size(given); ++i) d.AddParameter(given[i], 1.0, static_cast<int32_t>(20 - i), "site.ini");
  d.ReadParameters();  // DEBUG
  uint32_t v;
  d.GetParamDWord("ADDR0", v, 0);
  d.GetParamDWord("ADDR1", v, 0);  // absent: the list ends
  std::string text;
  d.GetParamStr("PASS0", text, "");
  d.GetParamStr("SNUM0.0", text, "");
  // A bare look-up is enough to make a key known, even if its value is not used.
  d.FindParameter("nylde");
  std::vector<std::string> unknown;
  for (const auto& [name, item] : d.UnknownParameters())
    unknown.push_back(name + " " + std::to_string(item->Line) + " " + item->File);
  EXPECT_EQ(unknown, (std::vector<std::string>{"ADDRX 15 site.ini", "PERIDO 16 site.ini"}));
}

TEST(DataSource, DataReadiness) {
  Device d;
  // Data counts as ready unless noted otherwise; the list holds only the exceptions.
  EXPECT_TRUE(d.IsDataReady(6, 1));
  d.SetDataReady(6, 1, false);
  // Marking the same pair again must not add a second entry, or one call with true would not be
  // enough to clear it.
  d.SetDataReady(6, 1, false);
  EXPECT_EQ(d.NotReadyList.size(), 1u);
  EXPECT_FALSE(d.IsDataReady(6, 1));
  EXPECT_TRUE(d.IsDataReady(6, 2));
  EXPECT_TRUE(d.IsDataReady(5, 1));
  d.SetDataReady(6, 1, true);
  EXPECT_TRUE(d.NotReadyList.empty());
  d.SetDataReady(6, 1, true);
  EXPECT_TRUE(d.NotReadyList.empty());

  // The flag overrules the list: 6, 2 has no entry and is still not ready. SetAllDataReady has to
  // clear both the flag and the entry for 6, 3.
  d.AllNotReady = true;
  d.SetDataReady(6, 3, false);
  EXPECT_FALSE(d.IsDataReady(6, 2));
  d.SetAllDataReady();
  EXPECT_TRUE(d.IsDataReady(6, 2));
  EXPECT_TRUE(d.IsDataReady(6, 3));
}

TEST(DataSource, InformItems) {
  Device d;
  d.SetInform("SN", "123");
  // Names are cut to 30 characters and values to 40.
  d.SetInform(std::string(35, 'N'), std::string(45, 'v'));
  // An existing name gets its new value in place, so SN stays first in the list and in the text.
  d.SetInform("SN", std::string(40, '9'));
  d.SetInform("sn", "other");  // names compare with case
  ASSERT_EQ(d.InformItems.size(), 3u);
  EXPECT_EQ(d.InformItems[0]->Value, std::string(40, '9'));
  EXPECT_EQ(d.InformItems[1]->Name, std::string(30, 'N'));
  EXPECT_EQ(d.InformItems[1]->Value, std::string(40, 'v'));
  EXPECT_EQ(d.GetInformText(),
            "SN=" + std::string(40, '9') + " " + std::string(30, 'N') + "=" + std::string(40, 'v') + " sn=other");
}

TEST(DataSource, StateReachesSubDevicesOnlyForError) {
  Device d;
  for (int i = 0; i < 4; i++) d.SubDevices.push_back(std::make_unique<Row>());
  d.SubDevices[0]->State = 0;
  d.SubDevices[1]->State = 4;
  d.SubDevices[2]->State = 7;
  // State 0 shows as plus and the failure 4 as minus. The unknown 7 and the untouched last row,
  // which is still waiting, both show a question mark; only StateText tells them apart.
  EXPECT_EQ(d.SubDeviceStatesText(), "+-??");
  EXPECT_EQ(d.SubDevices[0]->StateText(), "Ok");
  EXPECT_EQ(d.SubDevices[1]->StateText(), "Failure");
  EXPECT_EQ(d.SubDevices[2]->StateText(), "Unknown");
  EXPECT_EQ(d.SubDevices[3]->StateText(), "Waiting");
  EXPECT_FALSE(d.SubDevices[3]->IsNotWaiting());
  EXPECT_TRUE(d.SubDevices[0]->IsNotWaiting());

  // A good state is not passed down, since the connection being up says nothing about a single
  // row.
  d.SetState(0);
  EXPECT_EQ(d.SubDeviceStatesText(), "+-??");
  d.SetState(3);
  EXPECT_EQ(d.State, 3);
  // An error state overwrites each row, including the one that was Ok.
  EXPECT_EQ(d.SubDeviceStatesText(), "----");
  EXPECT_EQ(d.SubDevices[2]->StateText(), "Bad connection");
  EXPECT_EQ(d.GetChannelState(6, 1), 3);
}

TEST(DataSource, DebugLinesFollowTheDebugLevel) {
  TLogCapture cap;
  Device d;
  const uint8_t bytes[] = {1, 2, 0xAB};
  // At level 0 only DeviceLog writes. Level 1 adds DebugLog and DebugAddr, and level 2 the verbose
  // lines and the dumps.
  d.DebugLog("quiet");
  d.DebugAddr(12, "quiet");
  d.DeviceLog("always");
  EXPECT_EQ(cap.Texts(), (std::vector<std::string>{"NONE [5] always"}));
  EXPECT_EQ(cap.Lines()[0].Priority, LOG_DEBUG);

  cap.Clear();
  d.Debug = 1;
  d.DeviceID = "TEM";
  d.DebugLog("hello");
  // The address is printed as an unsigned 32-bit number, so -1 appears as 4294967295.
  d.DebugAddr(-1, "x");
  d.DebugLogVerbose("quiet");
  d.DebugDump("SENDBLOCK():", bytes, 3);
  EXPECT_EQ(cap.Texts(), (std::vector<std::string>{"TEM[5] hello", "TEM[5] adr=4294967295 x"}));

  cap.Clear();
  d.Debug = 2;
  d.DebugLogVerbose("loud");
  d.DebugDump("SENDBLOCK():", bytes, 3);
  // The verbose line comes first; the dump adds a header with the size and then a line of hex
  // bytes, each followed by a blank.
  ASSERT_EQ(cap.Texts().size(), 3u);
  EXPECT_EQ(cap.Texts()[0], "TEM[5] loud");
  EXPECT_EQ(cap.Texts()[1], "TEM[5] SENDBLOCK(): size 3 byte[s]");
  EXPECT_EQ(cap.Texts()[2], "DUMP[0] 01 02 AB ");
  EXPECT_EQ(cap.Lines()[2].Priority, LOG_DEBUG);
}

TEST(DataSource, IsTerminatedAsksTheThread) {
  Device d;
  Thread t;
  d.SetThread(&t);
  EXPECT_FALSE(d.IsTerminated());
  // The device asks the thread anew on each call, so a stop after SetThread is seen. With no
  // thread set it never counts as terminated.
  t.Stop = true;
  EXPECT_TRUE(d.IsTerminated());
  d.SetThread(nullptr);
  EXPECT_FALSE(d.IsTerminated());
}

}  // namespace
