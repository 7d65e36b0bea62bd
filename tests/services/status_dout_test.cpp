/*
 * Checks the XML status document of a polling line, from its bare text up to the file a polling
 * thread writes and the console views print. The fixture holds one lift unit that fills nearly all
 * fields and one unit in error that fills hardly any, so the expected texts show a device in its
 * long and its short form. Documents are compared as whole strings, so the order of elements and
 * attributes and the line breaks belong to what is tested. Tests that write files first install a
 * fake clock and create a semaphore set, because both decide whether a write takes place.
 */
#include "services/status_dout.h"

#include <cstring>

#include "core/channels/channel.h"
#include "core/device/data_source.h"
#include "core/channels/device_types.h"
#include "platform/rtl/datetime.h"
#include "services/status_view.h"
#include "tests/services/status_fixture.h"

namespace {

// A row needs as many cells as the device has SubDeviceHeadings: at() throws on a missing column,
// which fails the test instead of printing rubbish.
class TTestSubDevice : public TSubDevice {
 public:
  explicit TTestSubDevice(std::vector<std::string> Cols) : FCols(std::move(Cols)) {}
  std::string GetColumnText(int32_t Col) override { return FCols.at(static_cast<size_t>(Col)); }

 private:
  std::vector<std::string> FCols;
};

// A device with sub-tables given as rows of cells (row 0: the headings).
class TTestDevice : public TDataSource {
 public:
  struct TTable {
    std::string Caption;
    std::vector<std::vector<std::string>> Rows;
  };
  // DeviceID is what the document shows as the type attribute, for example type="LIFT".
  TTestDevice(uint8_t Address, uint16_t ID, const char* Type) : TDataSource(Address, ID) { DeviceID = Type; }
  // An index past the last table leaves 0 columns, 0 rows and an empty caption. A table without
  // rows reports the same counts and differs only by its caption. Table must not be negative. The
  // column count comes from row 0, so later rows must be at least as wide.
  void GetSubTableInfo(int32_t Table, int32_t& ColCount, int32_t& RowCount, std::string& Caption) override {
    ColCount = RowCount = 0;
    Caption.clear();
    if (Table >= static_cast<int32_t>(Tables.size())) return;
    const TTable& t = Tables[static_cast<size_t>(Table)];
    RowCount = static_cast<int32_t>(t.Rows.size());
    ColCount = t.Rows.empty() ? 0 : static_cast<int32_t>(t.Rows[0].size());
    Caption = t.Caption;
  }
  std::string GetSubTableCell(int32_t Table, int32_t Col, int32_t Row) override {
    return Tables.at(static_cast<size_t>(Table)).Rows.at(static_cast<size_t>(Row)).at(static_cast<size_t>(Col));
  }
  std::vector<TTable> Tables;
};

// Builds a channel with the address 1.2.3.A4. The Value bytes are left to the caller, who must
// fill them in the layout that DType asks for.
std::unique_ptr<TChannel> MakeChannel(uint16_t A4, uint16_t DType, uint8_t State, const std::string& Name) {
  auto c = std::make_unique<TChannel>();
  c->A1 = 1;
  c->A2 = 2;
  c->A3 = 3;
  c->A4 = A4;
  c->DType = DType;
  c->State = State;
  c->SetName(Name);
  return c;
}

// Channels owns the channel objects, while a device's own list holds raw pointers to them. A test
// that adds a channel must therefore keep its owner alive as long as the device is used.
class DOutTest : public TStatusRootTest {
 protected:
  void SetUp() override {
    TStatusRootTest::SetUp();
    // A lift unit with everything a device can show.
    auto lift = std::make_unique<TTestDevice>(3, 1, "LIFT");
    lift->ProtocolID = "HUX47";
    lift->HUXVersion = "2.1";
    // 7 good exchanges out of 8 are 87.5 percent, shown as qual="88".
    lift->WindowExchanges = 8;
    lift->WindowFailures = 1;  // quality 88
    // Held in hundredths: 1250 is shown as 12.5.
    lift->HUXVcc = 1250;
    lift->HUXNotAnswerCount = 2;
    lift->SetInform("SN", "12345");
    // The markup in the value checks the escaping: in the info attribute "<" becomes "&lt;" while
    // ">" stays, and the device view turns it back into "<b>".
    lift->SetInform("FW", "1.0<b>");
    lift->SubDeviceHeadings = {"N", "State"};
    lift->SubDevices.push_back(std::make_unique<TTestSubDevice>(std::vector<std::string>{"1", "Ok"}));
    // The empty cell must still give a <value/> element, or the cells after it would move under
    // the wrong heading.
    lift->SubDevices.push_back(std::make_unique<TTestSubDevice>(std::vector<std::string>{"2", ""}));
    lift->Tables = {{"Keys", {{"Key", "Door"}, {"00000001A2B3C4D5", "1"}, {"00000001A2B3C4D6", "2"}}}};

    // A channel with a working expression shows exp="-1", one whose expression failed shows
    // exp="0", and one without an expression has no exp attribute at all.
    auto f = MakeChannel(4, dtFloat, stOk, "temperature");
    f->Expression = "VALUE*2";
    float v = 1.5f;
    std::memcpy(f->Value, &v, 4);
    f->SendCount = 7;
    auto s = MakeChannel(5, dtString, stOk, "text");
    // Five letters, the escape byte and three more characters make 9 bytes. The escape byte must
    // come out as "?", so that a text from a device cannot clear the terminal of someone who views
    // the file.
    std::memcpy(s->Value, "Hello\x1b[2J", 9);
    s->SendCount = 1;
    auto l = MakeChannel(6, dtHEQL, stOk, "lift");
    // States from 14 on repeat the first 14 with "+P" added: 19 is 14 + 5, hence "19:moving+P".
    l->Value[0] = 19;
    auto e = MakeChannel(7, dtByte, stError, "\xe4\xe2\xe5\xf0\xfc");  // "дверь"
    e->Expression = "VALUE/0";
    e->ExpressionOk = false;
    // The value is set although the channel is in error, to show that the document then leaves out
    // val.
    e->Value[0] = 1;
    for (auto* c : {&f, &s, &l, &e}) {
      (*c)->Owner = lift.get();
      // The raw pointer has to be taken before the move on the next line, which leaves *c empty.
      lift->Channels.push_back(c->get());
      Channels.push_back(std::move(*c));
    }
    // A null entry must be skipped: the document lists four channels for this unit.
    lift->Channels.push_back(nullptr);

    // A unit in error whose first sub-table is empty.
    auto box = std::make_unique<TTestDevice>(255, 2, "NYLD");
    box->SetState(stError);
    // A table without rows ends the walk through the sub-tables, so "Never" must not appear and
    // the unit gets an empty <sdevices/>.
    box->Tables = {{"Empty", {}}, {"Never", {{"x"}}}};

    Devices.push_back(std::move(lift));
    Devices.push_back(std::move(box));
    // Durations are held in days, so 1.5 / 86400 is shown as 1.50 seconds.
    Line.PassDuration = 1.5 / 86400;
  }

  TDeviceVector Devices;
  std::vector<std::unique_ptr<TChannel>> Channels;
  TLineStatus Line;
  TDateTime T = EncodeDateTime(2026, 12, 14, 12, 30, 0, 0);
};

TEST_F(DOutTest, FullDocument) {
  // The fields are requests, successes and last message. 10 - 8 gives err="2", and an empty
  // message is shown as "Ok".
  Line.Archive = TDatabaseStatus{10, 8, ""};
  // 5 - 5 gives err="0", and the element stays without text although a message is set.
  Line.Access = TDatabaseStatus{5, 5, "ignored"};
  // The last argument is the write counter, and the state element shows its remainder by 4: 6
  // gives 2. The sub-devices come first in sdevices, under a fixed Russian caption, and the
  // sub-tables follow. The second unit has no protocol or version, which read "n\a", and has no
  // vcc attribute.
  EXPECT_EQ(BuildDOutDocument(Devices, Line, false, T, 6),
            "<?xml version=\"1.0\" encoding=\"WINDOWS-1251\"?>\n"
            "<dout dnr=\"0\">\n"
            "<now>14-12-2026 12:30:00</now>\n"
            "<state>2</state>\n"
            "<total>2</total>\n"
            "<error>1</error>\n"
            "<duration>1.50</duration>\n"
            "<archive req=\"10\" err=\"2\">Ok</archive>\n"
            "<access req=\"5\" err=\"0\"/>\n"
            "<devices>\n"
            "<device type=\"LIFT\" addr=\"3\" proto=\"HUX47\" ver=\"2.1\" state=\"0\" qual=\"88\" vcc=\"12.5\" "
            "errc=\"2\" info=\"SN=12345 FW=1.0&lt;b>\">\n"
            "<cs a1=\"1\" a2=\"2\" a3=\"3\" a4=\"4\" state=\"0\" type=\"6\" sc=\"7\" exp=\"-1\" rem=\"temperature\" "
            "val=\"1.500\"/>\n"
            "<cs a1=\"1\" a2=\"2\" a3=\"3\" a4=\"5\" state=\"0\" type=\"7\" sc=\"1\" rem=\"text\" val=\"Hello?[2J\"/>\n"
            "<cs a1=\"1\" a2=\"2\" a3=\"3\" a4=\"6\" state=\"0\" type=\"24\" sc=\"0\" rem=\"lift\" val=\"19:moving+P\"/>\n"
            "<cs a1=\"1\" a2=\"2\" a3=\"3\" a4=\"7\" state=\"3\" type=\"2\" sc=\"0\" exp=\"0\" "
            "rem=\"\xe4\xe2\xe5\xf0\xfc\"/>\n"
            "<sdevices>\n"
            "<sdevice descr=\"\xd1\xef\xe8\xf1\xee\xea \xef\xee\xe4\xf3\xf1\xf2\xf0\xee\xe9\xf1\xf2\xe2\">\n"
            "<head>N</head>\n"
            "<head>State</head>\n"
            "<row>\n<value>1</value>\n<value>Ok</value>\n</row>\n"
            "<row>\n<value>2</value>\n<value/>\n</row>\n"
            "</sdevice>\n"
            "<sdevice descr=\"Keys\">\n"
            "<head>Key</head>\n"
            "<head>Door</head>\n"
            "<row>\n<value>00000001A2B3C4D5</value>\n<value>1</value>\n</row>\n"
            "<row>\n<value>00000001A2B3C4D6</value>\n<value>2</value>\n</row>\n"
            "</sdevice>\n"
            "</sdevices>\n"
            "</device>\n"
            "<device type=\"NYLD\" addr=\"255\" proto=\"n\\a\" ver=\"n\\a\" state=\"3\" qual=\"0\" errc=\"0\" "
            "info=\"\">\n"
            "<sdevices/>\n"
            "</device>\n"
            "</devices>\n"
            "</dout>\n");
}

TEST_F(DOutTest, FirstAndWithoutDatabases) {
  // With the first-write flag set, the devices, the time and the counter are ignored and just the
  // root with dnr="-1" remains.
  EXPECT_EQ(BuildDOutDocument(Devices, Line, true, T, 1),
            "<?xml version=\"1.0\" encoding=\"WINDOWS-1251\"?>\n<dout dnr=\"-1\"/>\n");
  // A database without a status gets no element, so <devices> follows the archive directly.
  Line.Archive = TDatabaseStatus{3, 1, "connection refused"};
  std::string doc = BuildDOutDocument(Devices, Line, false, T, 1);
  EXPECT_NE(doc.find("<duration>1.50</duration>\n<archive req=\"3\" err=\"2\">connection refused</archive>\n"
                     "<devices>"),
            std::string::npos)
      << doc;
  // An empty list still gives a complete document, with zero totals and <devices/>.
  TDeviceVector none;
  EXPECT_EQ(BuildDOutDocument(none, TLineStatus{}, false, T, 2),
            "<?xml version=\"1.0\" encoding=\"WINDOWS-1251\"?>\n<dout dnr=\"0\">\n<now>14-12-2026 12:30:00</now>\n"
            "<state>2</state>\n<total>0</total>\n<error>0</error>\n<duration>0.00</duration>\n<devices/>\n</dout>\n");
}

TEST_F(DOutTest, WriterFileNamesAndSemaphores) {
  TFakeClock clock(T);
  TClockGuard guard(&clock);
  int id = MakeSet(2);
  StatusSemaphores = id;
  // The counter and access time belong to one file, so two files need two states. Both documents
  // below are therefore built with counter 1.
  TStatusFileState single, second;
  // The first flag chooses the name: false gives dout.xml, true puts the line number into it, as
  // in dout2.xml.
  ASSERT_TRUE(WriteDOut(single, false, 1, true, Devices, Line));
  ASSERT_TRUE(WriteDOut(second, true, 2, false, Devices, Line));
  EXPECT_EQ(Get(StatusDir() + "dout.xml"), BuildDOutDocument(Devices, Line, true, T, 1));
  EXPECT_EQ(Get(StatusDir() + "dout2.xml"), BuildDOutDocument(Devices, Line, false, T, 1));
  EXPECT_FALSE(std::filesystem::exists(StatusDir() + "dout1.xml"));
  ASSERT_TRUE(LockSemaphore(id, 2, false));
  // Ten minutes make the file due without a reader, so the held semaphore alone can stop the next
  // write.
  clock.Advance(600000);
  EXPECT_FALSE(WriteDOut(second, true, 2, false, Devices, Line)) << "dout2.xml is guarded by semaphore 2";
  UnlockSemaphore(id, 2);
  EXPECT_TRUE(WriteDOut(second, true, 2, false, Devices, Line));
}

// What the daemon writes, the console views show.
TEST_F(DOutTest, ViewsOfAWrittenFile) {
  TFakeClock clock(T);
  TClockGuard guard(&clock);
  StatusSemaphores = MakeSet(1);
  Line.Archive = TDatabaseStatus{10, 8, ""};
  TStatusFileState state;
  ASSERT_TRUE(WriteDOut(state, false, 1, false, Devices, Line));
  std::string file = StatusDir() + "dout.xml";
  // The view works from the file alone: a missing access element becomes "not used" and a missing
  // vcc "n/a", while "n\a" is already text in the file.
  EXPECT_EQ(StatusView(file, ViewDevices, true, 1),
            "Statistics:\n"
            " Total device[s]:2\n"
            " Error device[s]:1\n"
            " Duration of cycle:1.50 sec\n"
            "Archives database requests:10, errors:2, last message:Ok\n"
            "Access database not used\n"
            "Type   Address              Protocol Ver   State         Quality Vcc   Errors  Add info\n"
            "------ -------------------- -------- ----- ------------- ------- ----- ------- --------\n"
            "LIFT   3                    HUX47    2.1   Ok            88      12.5  2       SN=12345 FW=1.0<b>\n"
            "NYLD   255                  n\\a      n\\a   Error         0       n/a   0               \n"
            "---------------------------------------------------------------------------------------\n");
  // A channel without val in the file is shown as "no data", and a missing exp leaves its column
  // blank.
  EXPECT_EQ(StatusView(file, ViewChannels, true, 1),
            "Address        State         Data             Send counter Exp Comment\n"
            "-------------- ------------- ---------------- ------------ --- -------------\n"
            "1.2.3.4        Ok            1.500            7            -1  temperature\n"
            "1.2.3.5        Ok            Hello?[2J        1                text\n"
            "1.2.3.6        Ok            19:moving+P      0                lift\n"
            "1.2.3.7        Error         no data          0            0   \xe4\xe2\xe5\xf0\xfc\n");
}

}  // namespace

namespace {

// Implements the status interface beside TResource. The plain TResource set as access database
// below does not, and its element shows zero requests and errors.
class TFakeDatabase : public TResource, public IDatabaseStatusSource {
 public:
  TDatabaseStatus DatabaseStatus() const override { return TDatabaseStatus{4, 3, "timeout"}; }
};

// The polling thread's writer: its line's file, devices, pass and databases.
TEST_F(DOutTest, PollingThreadWriter) {
  TFakeClock clock(T);
  TClockGuard guard(&clock);
  StatusSemaphores = MakeSet(3);
  auto list = std::make_unique<TKelvaDeviceList>(nullptr, 3);
  list->Add(std::make_unique<TTestDevice>(7, 1, "PING"));
  list->SetArchiveDB(std::make_unique<TFakeDatabase>());
  list->SetAccessDB(std::make_unique<TResource>());
  TKelvaThread thread(3, std::move(list));
  thread.PassDuration = 0.25 / 86400;
  auto writer = std::make_unique<TDOutWriter>(true);
  // The thread takes over the writer, so a raw pointer is kept to look at its state later.
  TDOutWriter* w = writer.get();
  thread.SetStatusWriter(std::move(writer));

  thread.WriteDOut(true);
  EXPECT_EQ(Get(StatusDir() + "dout3.xml"), "<?xml version=\"1.0\" encoding=\"WINDOWS-1251\"?>\n<dout dnr=\"-1\"/>\n");
  // The first data replace the "no data yet" file though nobody read it: a
  // line whose next exchange is a whole PERIOD away shows them all the same.
  thread.WriteDOut(false);
  const std::string first = Get(StatusDir() + "dout3.xml");
  EXPECT_NE(first.find("<dout dnr=\"0\">\n<now>14-12-2026 12:30:00</now>"), std::string::npos) << first;
  clock.Advance(1000);
  thread.WriteDOut(false);
  EXPECT_EQ(Get(StatusDir() + "dout3.xml"), first) << "not read, not 10 minutes";
  // Brings the time since the last write to exactly 10 minutes, which is enough to make the file
  // due.
  clock.Advance(600000 - 1000);
  thread.WriteDOut(false);
  // Two writes before and this one: the skipped call did not count.
  EXPECT_EQ(w->State().Counter, 3);
  EXPECT_EQ(Get(StatusDir() + "dout3.xml"),
            "<?xml version=\"1.0\" encoding=\"WINDOWS-1251\"?>\n<dout dnr=\"0\">\n<now>14-12-2026 12:40:00</now>\n"
            "<state>3</state>\n<total>1</total>\n<error>0</error>\n<duration>0.25</duration>\n"
            "<archive req=\"4\" err=\"1\">timeout</archive>\n<access req=\"0\" err=\"0\"/>\n<devices>\n"
            "<device type=\"PING\" addr=\"7\" proto=\"n\\a\" ver=\"n\\a\" state=\"0\" qual=\"0\" errc=\"0\" info=\"\">\n"
            "<sdevices/>\n</device>\n</devices>\n</dout>\n");
}

// A meter list reads one meter per pass: each meter's first values make the
// file due though nobody read it; a later value of a channel that had one
// waits for a reader (or 10 minutes) as before.
TEST_F(DOutTest, FirstValueOfAChannelMakesTheFileDue) {
  TFakeClock clock(T);
  TClockGuard guard(&clock);
  StatusSemaphores = MakeSet(2);
  auto list = std::make_unique<TKelvaDeviceList>(nullptr, 1);
  auto meters = std::make_unique<TTestDevice>(255, 1, "MERC");
  // Declared before the thread so that the channels outlive the device pointing to them.
  std::vector<std::unique_ptr<TChannel>> channels;
  for (uint16_t a4 : {1, 2}) {  // a value of the first meter, one of the second
    channels.push_back(MakeChannel(a4, dtDouble, stError, ""));
    meters->Channels.push_back(channels.back().get());
  }
  list->Add(std::move(meters));
  TKelvaThread thread(1, std::move(list));
  auto writer = std::make_unique<TDOutWriter>(false);
  TDOutWriter* w = writer.get();
  thread.SetStatusWriter(std::move(writer));
  thread.WriteDOut(true);

  // Writes starts at 2 because the call with true above was the first write.
  const struct {
    const char* Pass;
    int Channel;  // gets a value in the pass (-1: none)
    bool First;   // its first one
    int Writes;   // the writer's count after the pass
  } passes[] = {
      {"the first meter read", 0, true, 2},
      {"nothing new", -1, false, 2},
      {"the second meter read", 1, true, 3},
      {"the first meter read again", 0, false, 3},
  };
  for (const auto& p : passes) {
    // Four passes take 80 seconds, so the 10-minute rule cannot cause any of the writes.
    clock.Advance(20000);
    if (p.Channel >= 0) {
      TChannel& c = *channels[static_cast<size_t>(p.Channel)];
      EXPECT_EQ(c.DataReady, !p.First) << p.Pass;
      c.DataReady = true;
      c.State = stOk;
      // Flips a bit so that the value differs on each reading: even a changed value must not make
      // the file due once the channel had one.
      c.Value[0] ^= 1;
    }
    thread.WriteDOut(false);
    EXPECT_EQ(w->State().Counter, p.Writes) << p.Pass;
  }
  const std::string doc = Get(StatusDir() + "dout.xml");
  EXPECT_NE(doc.find("<cs a1=\"1\" a2=\"2\" a3=\"3\" a4=\"2\" state=\"0\""), std::string::npos) << doc;
}

}  // namespace
