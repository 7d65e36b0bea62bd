// Archive answers: an archive device whose every archive answer (identity,
// first-record times, clock, records, event-log entries) comes from the input
// as a driver would decode it from an instrument, read by the real archive
// readers into the in-memory archive database, pass after pass on a fake
// clock.
#include <cstring>
#include <string>

#include "framework/archive/archive_device.h"
#include "fuzz/peers.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/exception.h"
#include "tests/support/fake_archive_store.h"

namespace {

int32_t Int32(TFuzzReader& In) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | In.Byte();
  return static_cast<int32_t>(v);
}

std::string Text(TFuzzReader& In) {
  auto s = In.Take(In.Byte() % 64);
  return std::string(s.begin(), s.end());
}

// A time as an instrument's answer gives it: none, an offset from the host's
// time, or calendar parts of the present year or the one before (parts that
// make no date read 0). The span stays within what instruments keep, so that
// the gaps the reader fills stay what a database fills in a pass.
TDateTime Time(TFuzzReader& In) {
  switch (In.Byte() % 4) {
    case 0: return 0.0;
    case 1: return Now() + static_cast<int16_t>(In.Byte() << 8 | In.Byte()) / 1440.0;
    case 2: return Now() + static_cast<int16_t>(In.Byte() << 8 | In.Byte()) % 2000 / 24.0;
    default: {
      uint16_t year, month, day;
      DecodeDate(Now(), year, month, day);
      year = static_cast<uint16_t>(year - In.Byte() % 2);
      const int m = In.Byte(), d = In.Byte(), hour = In.Byte(), minute = In.Byte(), second = In.Byte();
      TDateTime date = 0.0, time = 0.0;
      if (!TryEncodeDate(year, m, d, date) || !TryEncodeTime(hour, minute, second, 0, time)) return 0.0;
      return date + time;
    }
  }
}

// The fake store keeps a row per empty record and looks every key up; a
// filled gap is kept here by its end only, as the fast fill of the database
// does, so that a gap of months of minute records costs no more than its
// steps.
class TFuzzArchiveStore : public TFakeArchiveStore {
 public:
  bool FillEmptyDBRecords(const std::string& DevID, int32_t Type, TDateTime From, TDateTime To,
                          TDateTime& Last) override {
    if (Down || FailFills > 0) return TFakeArchiveStore::FillEmptyDBRecords(DevID, Type, From, To, Last);
    Last = From;
    for (int32_t count = 1; Version < 0x0408 && count < FillLimit; ++count) {
      const TDateTime t = NextArchiveTime(Type, Last);
      if (DateTimeToMs(t) - DateTimeToMs(To) > 1) break;
      Last = t;
    }
    if (Version >= 0x0408) Last = To;
    return true;
  }
};

class TFuzzArchiveDevice : public TArchiveDevice {
 public:
  explicit TFuzzArchiveDevice(TFuzzReader& In) : TArchiveDevice(nullptr, 5, 100), FIn(In) {
    DeviceID = "FUZZ";
    UseArchives = true;
  }

  bool StopArchiveRead(TDateTime) override { return FIn.Byte() % 16 == 1; }

  TArchiveIdentity GetArchiveIdentity(int32_t) override {
    TArchiveIdentity id;
    id.DevID = Text(FIn);
    id.TypeSet = FIn.Byte();
    id.DevClassID = FIn.Byte();
    id.TypeName = Text(FIn);
    id.SerNum = Text(FIn);
    id.Version = Text(FIn);
    id.Description = Text(FIn);
    for (int n = FIn.Byte() % 4; n > 0; --n) {
      const int32_t tag = FIn.Byte() % 26;
      id.Attrs.Add(tag, Text(FIn));
    }
    id.HDevNumber = static_cast<int8_t>(FIn.Byte());
    return id;
  }

  bool HasArchive(int32_t) override { return FIn.Byte() % 8 != 0; }

  bool GetDateTimeFirstRecord(int32_t, int32_t, TDateTime& Start) override {
    Start = Time(FIn);
    return FIn.Bool();
  }

  TDateTime GetDeviceClock(int32_t) override { return FIn.Empty() ? 0.0 : Time(FIn); }

  // A record of floats and integers as the instrument sent them; a value
  // that is no number is refused, as drivers refuse it.
  bool GetArchiveRecord(int32_t, int32_t, TDateTime, TARCRecord& Rec) override {
    if (FIn.Empty() || FIn.Byte() % 8 == 0) return false;
    try {
      for (int n = FIn.Byte() % 6; n > 0; --n) {
        const int32_t param = FIn.Byte();
        if (FIn.Bool()) {
          const int32_t v = Int32(FIn);
          float f;
          std::memcpy(&f, &v, sizeof f);
          Rec.Add(MakeArcFieldSingle(param, f));
        } else {
          Rec.Add(MakeArcFieldInt(Int32(FIn), param));
        }
      }
    } catch (const Exception&) {
      return false;
    }
    return true;
  }

  bool ReadLogRecords(int32_t, int32_t, TDateTime, TLogRecords& Recs) override {
    if (FIn.Empty() || FIn.Byte() % 4 == 0) return false;
    for (int n = FIn.Byte() % 8; n > 0; --n) {
      const int32_t code = FIn.Byte();
      const int32_t info = static_cast<int16_t>(FIn.Byte() << 8 | FIn.Byte());
      const int32_t number = Int32(FIn);
      Recs.Add(MakeLogField(code, info, number, Time(FIn)));
    }
    return true;
  }

  TDateTime GetArchiveTime(int32_t Index) override {
    return FIn.Bool() ? Time(FIn) : TArchiveDevice::GetArchiveTime(Index);
  }

  bool FindArchiveChannel() override { return FIn.Bool(); }

 private:
  TFuzzReader& FIn;
};

}  // namespace

void FuzzOne(std::span<const uint8_t> Data) {
  TFuzzReader in(Data);
  TFuzzClock clock;
  TFuzzArchiveStore store;
  const uint8_t db = in.Byte();
  store.Version = (db & 1) ? 0x0408 : 0x0300;
  store.FillLimit = (db & 2) ? 3 : 201;
  TFuzzArchiveDevice dev(in);
  dev.SetResource(&store);
  dev.ArcPriority = 1 + in.Byte() % 8;
  dev.CreateReaders(1 + in.Byte() % 3);
  for (int pass = 0; pass < 32 && !in.Empty(); ++pass) {
    const uint8_t step = in.Byte();
    clock.Clock.Advance(static_cast<int64_t>(step & 0x1F) * ((step & 0x20) ? 3600000 : 60000));
    store.Down = (step & 0xC0) == 0xC0;
    store.FailWrites = (step & 0xC0) == 0x80 ? 1 : 0;
    store.FailCommits = (step & 0xC0) == 0x40 ? 1 : 0;
    store.FailFills = (db >> 2) & 1;
    dev.AfterIO();
  }
}
