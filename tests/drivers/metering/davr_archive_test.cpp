// The hour archives of the radio metering device DAVR through the archive
// pass and the archive database in memory.
#include "platform/rtl/format.h"
#include "tests/drivers/metering/davr_rig.h"

namespace {

// The device with USEARCHIVES and the archive database in memory; the rig's
// clock starts on 15 March 2023 at 12:00. Room 1 is named "Flat 5".
struct RadioArchive : Radio {
  RadioArchive() { Rig.Param("USEARCHIVES", 1).Param("SNUM1", "Flat 5"); }
  static TDateTime At(int H, int M, int S = 0) { return EncodeDateTime(2023, 3, 15, H, M, S, 0); }
  // One poll with the clock moved forward to T.
  void PollAt(TDateTime T) { Rig.PollAfter(DateTimeToMs(T) - DateTimeToMs(Now())); }
  // The hour records stored, one line per record: "devid hh:nn" and its
  // fields "paramid=value" (or "empty"); only those of DevID when given.
  Lines Rows(const std::string& DevID = "") const {
    Lines out;
    std::string last;
    for (const auto& r : Store.Data) {
      if (!DevID.empty() && r.DevID != DevID) continue;
      const std::string key = r.DevID + " " + FormatDateTime("hh:nn", r.Time);
      const std::string field = r.Val ? StrFmt("%d=%.10g", r.ParamID, *r.Val) : "empty";
      if (key == last)
        out.back() += " " + field;
      else
        out.push_back(key + " " + field);
      last = key;
    }
    return out;
  }
  size_t Count(const Lines& L, const std::string& Text) {
    return static_cast<size_t>(std::count(L.begin(), L.end(), Text));
  }

  TFakeArchiveStore& Store = Rig.Store();
};

const std::string kVD0 = "DAV2_VD0_R1234567";

}  // namespace

TEST_F(RadioArchive, EachCounterBecomesASourceWithItsFirstReading) {
  Settle();
  EXPECT_TRUE(Store.Calls.empty());  // nothing heard: no source
  Block1.Counters = {1000, 2000, 0, 0};
  Block2.Version = 3;
  Block2.Counters[0] = 98765;
  Block2.Extra1 = 0x123456;
  Block2.Extra2 = 7;
  Block2.Status = 0x01 | 0x02 | 0x20;  // bit 0, NAMUR, bit 5
  Rx.Hear(Block1, '1');
  Rx.Hear(Block2, 'G');
  Rig.TakeDebug();
  PollAt(At(12, 20));
  // the hour before the current one, at once, with the reading of now
  EXPECT_EQ(Rows(), (Lines{"DAV2_VD0_R1234567 11:00 5=10", "DAV2_VD1_R1234567 11:00 5=20",
                           "LUVEM_VD0_0000005 11:00 5=9.8765 9=1193046 53=7 39=7"}));
  // the counters of a room share its hardware device; the others have none
  EXPECT_EQ(Store.CountCalls("Reg_Device "), 2u);
  EXPECT_EQ(Store.CountCalls("Reg_Device DAV2_D_R1234567"), 1u);
  EXPECT_EQ(Store.CountCalls("Reg_VDevice "), 3u);
  EXPECT_EQ(Store.CountCalls("Reg_VDevice DAV2_VD1_R1234567 DAV2_D_R1234567"), 1u);
  EXPECT_EQ(Store.CountCalls("Reg_VDevice LUVEM_VD0_0000005 LUVEM_D_0000005"), 1u);
  EXPECT_EQ(Store.CountCalls("WriteAttribute DAV2_VD1_R1234567 11=1 15=0 20="), 1u);
  EXPECT_EQ(Store.CountCalls("WriteAttribute LUVEM_VD0_0000005 11=0 15=0 20="), 1u);
  const Lines debug = Rig.TakeDebug();
  EXPECT_EQ(Count(debug,
                  "DAVR[1] register hardware device: HDevID:DAV2_D_R1234567 DevClassID:1 DevCatID:DAV2 "
                  "TypeName:'" +
                      Win1251("ДАВ-Р") + "' SerNum:R1234567 Version:'2'"),
            1u);
  EXPECT_EQ(Count(debug,
                  "DAVR[1] register hardware device: HDevID:LUVEM_D_0000005 DevClassID:3 DevCatID:LUVEM "
                  "TypeName:'" +
                      Win1251("Лувем-ЭК") + "' SerNum:Flat 5 Version:'3'"),
            1u);
  EXPECT_EQ(Count(debug, "DAVR[1] reading hour archive SubDevID:4 RoomID:'0000005' Channel:0 for 15-03-2023 11:00:00"),
            1u);
  EXPECT_EQ(Count(debug, "DAVR[1] archive record read succefully"), 3u);

  // counters 2 and 3 of room 0 report later: their sources join the room's
  // hardware device
  Block1.Counters[2] = 5;
  Rx.Hear(Block1, '2');
  PollAt(At(12, 21));
  EXPECT_EQ(Rows("DAV2_VD2_R1234567"), Lines{"DAV2_VD2_R1234567 11:00 5=0.05"});
  EXPECT_EQ(Rows("DAV2_VD3_R1234567"), Lines{"DAV2_VD3_R1234567 11:00 5=0"});
  EXPECT_EQ(Store.CountCalls("Reg_Device "), 2u);
  EXPECT_EQ(Store.CountCalls("Reg_VDevice "), 5u);
}

TEST_F(RadioArchive, EachHourHoldsTheReadingTakenWhenItIsAsked) {
  Settle();
  Block1.Counters[0] = 1000;
  Rx.Hear(Block1, '1');
  PollAt(At(12, 20));
  struct TStep {
    int H, M, S;
    uint32_t Reading;  // heard before the poll
    Lines Rows;        // of counter 0 after it
  };
  const TStep steps[] = {
      {13, 0, 0, 1100, {"11:00 5=10"}},
      {13, 9, 59, 1150, {"11:00 5=10"}},  // the hour is not asked before 10 minutes past the next
      {13, 10, 1, 1200, {"11:00 5=10", "12:00 5=12"}},
      {13, 59, 0, 1300, {"11:00 5=10", "12:00 5=12"}},
      {14, 10, 1, 1400, {"11:00 5=10", "12:00 5=12", "13:00 5=14"}},
  };
  for (const TStep& s : steps) {
    SCOPED_TRACE(testing::Message() << s.H << ":" << s.M);
    Block1.Counters[0] = s.Reading;
    Rx.Hear(Block1, '1');
    PollAt(At(s.H, s.M, s.S));
    Lines want;
    for (const std::string& r : s.Rows) want.push_back(kVD0 + " " + r);
    EXPECT_EQ(Rows(kVD0), want);
  }
  EXPECT_EQ(Store.CountCalls("Reg_VDevice " + kVD0), 1u);
}

TEST_F(RadioArchive, HoursMissedWhileTheDaemonWasStoppedAreStoredEmpty) {
  // stopped from 08:00 to 11:30: the database holds records up to 07:00
  Rig.Bus()->Fake.SetNow(At(11, 30));
  Store.Store(kVD0, RecTypeID(atHour), At(7, 0));
  Block1.Counters[0] = 1000;
  Rx.Hear(Block1, '1');
  Rig.Poll();
  EXPECT_EQ(Store.CountCalls("Fill " + kVD0 + " 3 2023-03-15 08:00 2023-03-15 09:00"), 1u);
  EXPECT_EQ(Rows(kVD0),
            (Lines{kVD0 + " 07:00 1=1", kVD0 + " 08:00 empty", kVD0 + " 09:00 empty", kVD0 + " 10:00 5=10"}));
  // a source new to the database starts at the hour before the current one
  EXPECT_EQ(Rows("DAV2_VD1_R1234567"), Lines{"DAV2_VD1_R1234567 10:00 5=0"});
}

TEST_F(RadioArchive, ASilentCounterGivesEmptyRecordsUntilItIsHeardAgain) {
  Rig.Param("SILENCETIME", 1.0);
  Settle();
  Block1.Counters[0] = 1000;
  Rx.Hear(Block1, '1');
  PollAt(At(12, 20));
  PollAt(At(13, 10, 1));
  PollAt(At(14, 10, 1));  // one whole hour since the reading: still fresh
  Rig.TakeDebug();
  PollAt(At(15, 10, 1));  // two: more than SILENCETIME
  EXPECT_EQ(Count(Rig.TakeDebug(), "DAVR[1] archive data not found: only ancient data"), 2u);  // both counters
  Block1.Counters[0] = 1500;
  Rx.Hear(Block1, '1');
  PollAt(At(15, 30));
  PollAt(At(16, 10, 1));
  EXPECT_EQ(Rows(kVD0), (Lines{kVD0 + " 11:00 5=10", kVD0 + " 12:00 5=10", kVD0 + " 13:00 5=10", kVD0 + " 14:00 empty",
                               kVD0 + " 15:00 5=15"}));
}

TEST_F(RadioArchive, ClockStepsOfTheHost) {
  Settle();
  Block1.Counters[0] = 1000;
  Rx.Hear(Block1, '1');
  PollAt(At(12, 20));
  // five hours forward: the hours between are stored empty (ArcPriority of
  // them per pass), the hour before the new current one holds the reading
  Rig.Bus()->Fake.SetNow(At(17, 20));
  Block1.Counters[0] = 1500;
  Rx.Hear(Block1, '1');
  Rig.Poll();
  EXPECT_EQ(Rows(kVD0).size(), 5u);
  Rig.PollAfter(1000);
  EXPECT_EQ(Rows(kVD0), (Lines{kVD0 + " 11:00 5=10", kVD0 + " 12:00 empty", kVD0 + " 13:00 empty",
                               kVD0 + " 14:00 empty", kVD0 + " 15:00 empty", kVD0 + " 16:00 5=15"}));
  // back to 09:00: nothing is asked until the hour after the last stored is due
  Rig.Bus()->Fake.SetNow(At(9, 0));
  Rx.Hear(Block1, '1');
  const size_t writes = Store.CountCalls("WriteDBRecord");
  Rig.Poll();
  PollAt(At(18, 9, 59));
  EXPECT_EQ(Store.CountCalls("WriteDBRecord"), writes);
  Rx.Hear(Block1, '1');
  PollAt(At(18, 10, 1));
  EXPECT_EQ(Rows(kVD0).back(), kVD0 + " 17:00 5=15");
}

TEST_F(RadioArchive, RecordFieldsByBlockTypeAndOnlyForTheLastHour) {
  Rig.Param("SERNUM2", 7);
  TSimRadioBlock block3(3, 7);
  Rx.Blocks.push_back(&block3);
  Settle();
  Block1.Counters = {1000, 2000, 0, 0};
  Block1.Status = 0x01;  // NAMUR of counter 0: not in the records of type 1
  Block2.Version = 3;
  Block2.Counters[0] = 98765;
  Block2.Extra1 = 0x123456;
  Block2.Extra2 = 7;
  Block2.Status = 0x02;  // NAMUR
  block3.Counters[0] = 1234567891;
  block3.Status = 0x01 | 0x20;  // bit 0 and bit 5
  Rx.Hear(Block1, '1');
  Rx.Hear(Block2, 'G');
  Rx.Hear(block3, '5');
  Rig.PollAfter(1000);
  struct TCase {
    const char* Name;
    int32_t Index;
    int32_t Type;
    TDateTime Time;
    std::string Fields;
    std::string Debug;  // the last debug line
  };
  const TDateTime last = At(11, 0);
  const TCase cases[] = {
      {"type 1", 0, atHour, last, "5=10", "archive record read succefully"},
      {"type 1, counter 1", 1, atHour, last, "5=20", "archive record read succefully"},
      {"type 2", 4, atHour, last, "5=9.8765 9=1193046 53=7 39=2", "archive record read succefully"},
      {"type 3", 8, atHour, last, "5=1234567.891 39=5", "archive record read succefully"},
      {"the current hour", 0, atHour, At(12, 0), "", "archive data not found"},
      {"two hours ago", 0, atHour, At(10, 0), "", "archive data not found"},
      {"a minute off", 0, atHour, At(11, 1), "", "archive data not found"},
      {"a day record", 0, atDay, last, "", "archive data not found"},
      {"a counter never read", 3, atHour, last, "", "archive data not found: only ancient data"},
      {"no such room", 12, atHour, last, "", "archive data not found"},
  };
  auto fields = [](const TARCRecord& Rec) {
    std::string out;
    for (const auto& f : Rec) out += StrFmt(out.empty() ? "%d=%.10g" : " %d=%.10g", f->ParamID, f->AsDouble());
    return out;
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Rig.TakeDebug();
    TARCRecord rec;
    EXPECT_TRUE(Dev().GetArchiveRecord(c.Index, c.Type, c.Time, rec));
    EXPECT_EQ(fields(rec), c.Fields);
    const Lines debug = Rig.TakeDebug();
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_EQ(debug.back(), "DAVR[1] " + c.Debug);
  }
  Rig.TakeDebug();
  TARCRecord rec;
  Dev().GetArchiveRecord(9, atHour, last, rec);
  EXPECT_EQ(Rig.TakeDebug().front(),
            "DAVR[1] reading hour archive SubDevID:9 RoomID:'0000007' Channel:1 for 15-03-2023 11:00:00");

  // a type 3 block that sent no reading: bit 3 of the status sum
  block3.HasReading = false;
  Rx.Hear(block3, '5');
  Rig.PollAfter(1000);
  TARCRecord noReading;
  EXPECT_TRUE(Dev().GetArchiveRecord(8, atHour, last, noReading));
  EXPECT_EQ(fields(noReading), "5=1234567.891 39=13");

  TDateTime start = 0;
  EXPECT_TRUE(Dev().GetDateTimeFirstRecord(0, atHour, start));
  EXPECT_EQ(DateTimeToMs(start), DateTimeToMs(last));
  EXPECT_EQ(DateTimeToMs(Dev().GetDeviceClock(0)), DateTimeToMs(Now()));
  EXPECT_EQ(Dev().GetArchiveChannel(3), 0);
  EXPECT_EQ(Dev().GetArchiveChannel(9), 2);
}

TEST_F(RadioArchive, ARecordThatCannotBeBuiltIsAskedAgain) {
  Settle();
  // a scale no parameter gives (KCNT takes finite numbers only)
  for (auto& room : Dev().Rooms.Items)
    for (auto& counter : room->Counters) counter->Scale = std::nan("");
  Rx.Hear(Block1, '1');
  Rx.Hear(Block2, 'G');  // its own scale
  Rig.TakeDebug();
  PollAt(At(12, 20));
  EXPECT_EQ(Rows(), Lines{"LUVEM_VD0_0000005 11:00 5=0 9=0 53=0 39=0"});
  EXPECT_EQ(Count(Rig.TakeDebug(), "DAVR[1] try add NAN to archive record"), 2u);
  PollAt(At(12, 21));
  EXPECT_EQ(Store.CountCalls("WriteDBRecord " + kVD0), 0u);
  EXPECT_EQ(Count(Rig.TakeDebug(),
                  "DAVR[1] reading hour archive SubDevID:0 RoomID:'1234567' Channel:0 for 15-03-2023 11:00:00"),
            1u);
  TARCRecord rec;
  EXPECT_FALSE(Dev().GetArchiveRecord(0, atHour, At(11, 0), rec));
  EXPECT_TRUE(rec.Empty());
}

TEST(RadioArchiveIdentity, SourcesByBlockTypeAndAttributes) {
  struct TCase {
    const char* Name;
    bool UseAttr;
    const char* Frames;  // of room 0, in this order
    int32_t Index;
    bool Has;
    std::string DevID;
    int32_t DevClass;
    std::string TypeName, SerNum, Version;
    int32_t HDev;
    std::string Attrs;
  };
  const TCase cases[] = {
      {"type 1", false, "21", 1, true, "DAV2_VD1_R1234567", 1, "ДАВ-Р", "R1234567", "2", 1, "11=1 15=0"},
      // the block type shows before counter 0 reports
      {"type 1, only counters 2 and 3 heard", false, "2", 2, true, "DAV2_VD2_R1234567", 1, "ДАВ-Р", "R1234567", "2", 1,
       "11=2 15=0"},
      {"type 1 with its SNUM0.1", true, "21", 1, true, "DAV2_VD1_R1234567", 1, "ДАВ-Р", "R1234567", "2", 1,
       "18=W-17 19=cold 11=1 15=0"},
      {"type 1 without SNUM0.2", true, "21", 2, false, "", 0, "", "", "", -1, ""},
      {"type 1 counter 0 not heard", false, "2", 0, false, "", 0, "", "", "", -1, ""},
      {"type 2 needs none", true, "21", 4, true, "LUVEM_VD0_0000005", 3, "Лувем-ЭК", "Flat 5", "4", 2, "11=0 15=0"},
      {"type 3", false, "21", 8, true, "PIRL_VD0_0000007", 3, "ЖМДК 047-05", "", "2", 3, "11=0 15=0"},
      {"never heard", false, "21", 5, false, "", 0, "", "", "", -1, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRadioRig r;
    TSimRadioBlock block3(3, 7);
    r.Rx.Blocks.push_back(&block3);
    r.Rig.Param("SERNUM2", 7).Param("SNUM1", "Flat 5").Param("USEATTR", c.UseAttr);
    r.Rig.Param("SNUM0.1", "W-17").Param("TYPE0.1", "cold");
    r.Settle();
    r.Block2.Version = 4;
    for (const char* f = c.Frames; *f != 0; ++f) r.Rx.Hear(r.Block1, *f);
    r.Rx.Hear(r.Block2, 'G');
    r.Rx.Hear(block3, '5');
    r.Rig.PollAfter(1000);
    EXPECT_EQ(r.Dev().HasArchive(c.Index), c.Has);
    if (!c.Has) continue;
    const TArchiveIdentity id = r.Dev().GetArchiveIdentity(c.Index);
    EXPECT_EQ(id.DevID, c.DevID);
    EXPECT_EQ(id.TypeSet, 1u << atHour);
    EXPECT_EQ(id.DevClassID, c.DevClass);
    EXPECT_EQ(id.TypeName, Win1251(c.TypeName));
    EXPECT_EQ(id.SerNum, c.SerNum);
    EXPECT_EQ(id.Version, c.Version);
    EXPECT_EQ(id.Description, "");
    EXPECT_EQ(id.HDevNumber, c.HDev);
    std::string text;
    for (const auto& a : id.Attrs) {
      if (!text.empty()) text += ' ';
      text += std::to_string(a->Tag) + "=" + a->Text;
    }
    EXPECT_EQ(text, c.Attrs);
  }
}
