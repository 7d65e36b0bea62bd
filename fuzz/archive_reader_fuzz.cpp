// Archive answers: an archive device whose every archive answer (identity,
// first-record times, clock, records, event-log entries) comes from the input
// as a driver would decode it from an instrument, read by the real archive
// readers into the in-memory archive database, pass after pass on a fake
// clock. Times are what drivers make of the instrument's bytes: offsets from
// the host's time, or calendar parts (an impossible date reads 0).
#include <cstring>
#include <string>

#include "framework/archive_device.h"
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

TDateTime Time(TFuzzReader& In) {
  switch (In.Byte() % 4) {
    case 0: return 0.0;
    case 1: return Now() + static_cast<int16_t>(In.Byte() << 8 | In.Byte()) / 1440.0;
    case 2: return Now() + Int32(In) / 86400.0;
    default: {
      const uint16_t year = static_cast<uint16_t>(1 + (In.Byte() << 8 | In.Byte()) % 9999);
      const int month = In.Byte(), day = In.Byte(), hour = In.Byte(), minute = In.Byte(), second = In.Byte();
      TDateTime date = 0.0, time = 0.0;
      if (!TryEncodeDate(year, month, day, date) || !TryEncodeTime(hour, minute, second, 0, time)) return 0.0;
      return date >= 0 ? date + time : date - time;
    }
  }
}

class TFuzzArchiveDevice : public TArchiveDevice {
 public:
  explicit TFuzzArchiveDevice(TFuzzReader& In) : TArchiveDevice(nullptr, 5, 100), FIn(In) {
    DeviceID = "FUZZ";
    UseArchives = true;
  }

  bool StopArchiveRead(TDateTime) override { return FIn.Byte() % 16 == 1; }

  void GetArchiveIdentity(int32_t, std::string& DevID, uint32_t& TypeSet, int32_t& DevClassID, std::string& TypeName,
                          std::string& SerNum, std::string& Version, std::string& Description, TAttrRecord& Attrs,
                          int32_t& HDevNumber) override {
    DevID = Text(FIn);
    TypeSet = FIn.Byte();
    DevClassID = FIn.Byte();
    TypeName = Text(FIn);
    SerNum = Text(FIn);
    Version = Text(FIn);
    Description = Text(FIn);
    for (int n = FIn.Byte() % 4; n > 0; --n) {
      const int32_t tag = FIn.Byte() % 26;
      Attrs.Add(tag, Text(FIn));
    }
    HDevNumber = static_cast<int8_t>(FIn.Byte());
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
  TFakeArchiveStore store;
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
