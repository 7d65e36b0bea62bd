/*
 * Drives the description parser with short texts written to a temporary dev.ini and checks what
 * TDeviceList holds afterwards: its ErrorText, or the devices, channels, ports and script it
 * built. The fixture installs a fake port factory and registers two device models before a parse,
 * so ADDZAM lines open no real bus, and removes them when the test ends. Messages are checked by a
 * table with one text and one expected message per row. Later tests cover includes, size limits,
 * numbering, extra ports and script sections, and use the pointers kept by the fake devices to see
 * how the parser wired them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/description/bus_port_factory.h"
#include "core/description/device_factory.h"
#include "core/description/device_list.h"
#include "core/support/include_stack.h"
#include "core/support/logger.h"
#include "core/script_host/script_host.h"
#include "platform/rtl/clock.h"
#include "tests/support/temp_dir.h"

namespace {

// A device that remembers how it was made.
class TProbeDevice : public TDataSource {
 public:
  TProbeDevice(TResource* APort, uint8_t Address, uint16_t ID) : TDataSource(Address, ID), Port(APort) {
    DeviceID = "PROBE";
  }
  void SetResource(TResource* Obj) override { Resources.push_back(Obj); }

  // The pointer as the creator received it: &GThreadPort for a device on the bus, null for one in
  // a [DIRECT] section.
  TResource* Port;
  // Each SetResource call appends, so a comparison with a one-element vector checks the pointer
  // and also that the call came exactly once.
  std::vector<TResource*> Resources;
};

// Keeps the accepted settings in memory and opens nothing. Tests cast the list's PortList back to
// this type to read Ports in the order the ADDZAM lines were accepted.
class TFakePortList : public IBusPortList {
 public:
  int32_t PortCount() const override { return static_cast<int32_t>(Ports.size()); }
  std::vector<TBusPortSettings> Ports;
};

// Ports named "bad" fail as a port that cannot open its line.
class TFakePortFactory : public IBusPortFactory {
 public:
  std::unique_ptr<IBusPortList> CreatePortList() override { return std::make_unique<TFakePortList>(); }
  std::string AddPort(IBusPortList& List, const TBusPortSettings& Settings) override {
    // A non-empty result means failure, and the parser puts the text into its own message: here
    // "error at creation ZAM:Can't open bad, ...".
    if (Settings.Port == "bad") return "Can't open bad";
    // The cast relies on List having been made by CreatePortList above.
    static_cast<TFakePortList&>(List).Ports.push_back(Settings);
    return "";
  }
};

// Tests compare its address and nothing else, so it needs no setup.
TResource GThreadPort;  // the polling thread's own bus port

class DescriptionParser : public ::testing::Test {
 protected:
  void SetUp() override { SetBusPortFactory(&FFactory); }
  // FFactory dies with the fixture, so the registered pointer must be cleared first or it would
  // dangle into the next test.
  void TearDown() override { SetBusPortFactory(nullptr); }

  // Each call writes dev.ini anew, so one test may parse several texts in turn, and their messages
  // all name the same path.
  std::unique_ptr<TDeviceList> Parse(const std::string& Content, bool OneConfig = false) {
    return std::make_unique<TDeviceList>(Dir.Write("dev.ini", Content), &GThreadPort, OneConfig);
  }
  // Gives null when the device is of another type, so callers that are not sure of the type assert
  // on the result before using it.
  static TProbeDevice* Probe(const TDeviceList& List, int32_t i) { return dynamic_cast<TProbeDevice*>(List.Items(i)); }

  TTempDir Dir;
  TFakePortFactory FFactory;
  // The registration lasts as long as this member, so both models exist during the test body and
  // are gone after it. The key is upper case; a description may still write "probe:" in lower case
  // when a colon follows.
  TDeviceRegistration FProbe{"PROBE", [](TResource* Port, uint8_t Address, uint16_t ID) {
                               return std::make_unique<TProbeDevice>(Port, Address, ID);
                             }};
  // A unit with its own transport: refuses a bus port.
  TDeviceRegistration FNet{"NET", [](TResource* Port, uint8_t Address, uint16_t ID) -> std::unique_ptr<TDataSource> {
                             // A null result is how a creator refuses. The parser then reports
                             // "bad device name", the same message as for a model that was never
                             // registered.
                             if (Port != nullptr) return nullptr;
                             return std::make_unique<TProbeDevice>(Port, Address, ID);
                           }};
};

// One row of the error table: the text to parse and the complete message it must give.
struct TErrorCase {
  // Becomes the suffix of the test's name, so it has to be unique in the table and made of letters
  // and digits.
  const char* Name;
  std::string Content;
  std::string Error;  // {F}: the description file, {D}: its directory
  bool OneConfig = false;
};

// Joins the fixture's setup with a table row, so each row runs with a fresh directory, factory and
// registrations.
class DescriptionErrors : public DescriptionParser, public ::testing::WithParamInterface<TErrorCase> {};

// Puts the run's temporary paths into an expected message, since they are not known when the table
// is written. Each loop repeats until its placeholder is gone, so an inserted path must not
// contain that placeholder itself.
std::string Fill(std::string s, const TTempDir& Dir) {
  for (size_t p; (p = s.find("{F}")) != std::string::npos;) s.replace(p, 3, Dir.File("dev.ini"));
  for (size_t p; (p = s.find("{D}")) != std::string::npos;) s.replace(p, 3, Dir.Path());
  return s;
}

TEST_P(DescriptionErrors, GiveTheirMessage) {
  Dir.Write("inc.ini", "#9,PROBE:9\nbogus\n");
  auto list = Parse(GetParam().Content, GetParam().OneConfig);
  // The whole text is compared, so a further message added after the first error would fail the
  // row as well.
  EXPECT_EQ(list->ErrorText, Fill(GetParam().Error, Dir));
}

// A valid first line that gives later lines a device to belong to and puts the tested line at
// number 2. It also occupies ID 1 and address 1 for the duplicate rows.
const std::string kDev = "#1,PROBE:1\n";

// Some rows sit on a boundary. ID 65537 is 0x10001 and its low 16 bits are 1, so it collides with
// #1. In P=65536[1] the first number must fit 16 bits, and 65535 is the largest that does. An
// address is written ZAM[address], so 0[1] is the same place as a plain 1, while 256[1] fails on
// the ZAM number and 2[1] needs an ADDZAM line first. The last row turns numbering on, so the two
// lines without a number pass and the repeated address is what fails.
INSTANTIATE_TEST_SUITE_P(
    Table, DescriptionErrors,
    ::testing::Values(
        TErrorCase{"BadFormat", kDev + "PERIOD\n", "bad format at line 2 file '{F}'"},
        TErrorCase{"BadFormatLastLineOfInclude", "<INCLUDE inc.ini>\n", "bad format at line 2 file '{D}/inc.ini'"},
        TErrorCase{"BadSection", "[HUX]\n[FOO]\n", "bad section name at line 2 file '{F}'"},
        TErrorCase{"UnknownLanguage", "[CODE: Lua ]\n", "unknown script language 'Lua' at line 1 file '{F}'"},
        TErrorCase{"UnclosedQuote", kDev + "NAME='Main door\n", "bad parameter at line 2 file '{F}'"},
        TErrorCase{"BadFloat", kDev + "PERIOD=1f\n", "bad number format at line 2 file '{F}'"},
        TErrorCase{"UnquotedAddress", kDev + "IP=10.0.0.1\n", "bad number format at line 2 file '{F}'"},
        TErrorCase{"EmptyValue", kDev + "PERIOD=\n", "bad number format at line 2 file '{F}'"},
        TErrorCase{"LowerCaseHexDigit", kDev + "MASK=$1f\n", "bad number format at line 2 file '{F}'"},
        TErrorCase{"BadHexDigit", kDev + "MASK=1GH\n", "bad number format at line 2 file '{F}'"},
        TErrorCase{"BadPair", kDev + "P=1[x]\n", "bad number format at line 2 file '{F}'"},
        TErrorCase{"PairHighTooBig", kDev + "P=65536[1]\n", "bad number format at line 2 file '{F}'"},
        TErrorCase{"UnclosedDirective", "<INCLUDE inc.ini\n", "bad <...> at line 1 file '{F}'"},
        TErrorCase{"UnknownDirective", "<FOO bar>\n", "bad definition at line 1 file '{F}'"},
        TErrorCase{"EmptyInclude", "<INCLUDE>\n", "bad definition at line 1 file '{F}'"},
        TErrorCase{"BadMode", "<MODE TRIPLE>\n", "bad definition at line 1 file '{F}'"},
        TErrorCase{"IncludeMissing", "\n<INCLUDE none.ini>\n", "file '{D}/none.ini' not found at line 2 file '{F}'"},
        TErrorCase{"ModeAfterDevice", kDev + "<MODE ONECONFIG>\n", "bad MODE using at line 2 file '{F}'"},
        TErrorCase{"AddZAMInDirect", "[DIRECT]\n<ADDZAM MODEL=ZAMT PORT=x>\n",
                   "descriptions ADDZAM should be in section [HUX] (line 2 file '{F}')"},
        TErrorCase{"AddZAMAfterDevice", kDev + "<ADDZAM MODEL=ZAMT PORT=x>\n",
                   "descriptions ADDZAM should be before the description of devices (line 2 file '{F}')"},
        TErrorCase{"AddZAMUnknownModel", "<ADDZAM MODEL=ZAMX PORT=x>\n",
                   "unknown model ZAM in the description ADDZAM at line 1 file '{F}'"},
        TErrorCase{"AddZAMModelCase", "<ADDZAM MODEL=zamt PORT=x>\n",
                   "unknown model ZAM in the description ADDZAM at line 1 file '{F}'"},
        TErrorCase{"AddZAMModelCode5", "<ADDZAM MODEL=5 PORT=x>\n",
                   "unknown model ZAM in the description ADDZAM at line 1 file '{F}'"},
        TErrorCase{"AddZAMNoModel", "<ADDZAM PORT=x>\n",
                   "unknown model ZAM in the description ADDZAM at line 1 file '{F}'"},
        TErrorCase{"AddZAMPortFails", "<ADDZAM MODEL=ZAMM PORT=bad>\n",
                   "error at creation ZAM:Can't open bad, description in a line 1 file '{F}'"},
        TErrorCase{"NoIDNumber", "#PROBE:3\n", "can't parse ID number at line 1 file '{F}'"},
        TErrorCase{"BadIDNumber", "#x1,PROBE:3\n", "bad value of ID number at line 1 file '{F}'"},
        TErrorCase{"NegativeIDNumber", "#-1,PROBE:3\n", "bad value of ID number at line 1 file '{F}'"},
        TErrorCase{"DuplicatedID", kDev + "#1,PROBE:2\n", "duplicated ID number at line 2 file '{F}'"},
        TErrorCase{"DuplicatedIDLow16Bits", kDev + "#65537,PROBE:2\n", "duplicated ID number at line 2 file '{F}'"},
        TErrorCase{"AddressMissing", "#1,PROBE\n", "address not present at line 1 file '{F}'"},
        TErrorCase{"Address256", "#1,PROBE:256\n", "bad value of address at line 1 file '{F}'"},
        TErrorCase{"AddressText", "#1,PROBE:x\n", "bad value of address at line 1 file '{F}'"},
        TErrorCase{"ZAMNumber256", "#1,PROBE:256[1]\n", "bad value of address at line 1 file '{F}'"},
        TErrorCase{"ZAMUnclosed", "#1,PROBE:1[2\n", "bad value of address at line 1 file '{F}'"},
        TErrorCase{"ZAMNotDefined", kDev + "#2,PROBE:2[1]\n",
                   "reference on not defined ZAM with number 2 in a line 2 file '{F}'"},
        TErrorCase{"DuplicatedAddress", kDev + "#2,PROBE:1\n", "duplicated address at line 2 file '{F}'"},
        TErrorCase{"DuplicatedAddressExplicitZero", kDev + "#2,PROBE:0[1]\n",
                   "duplicated address at line 2 file '{F}'"},
        TErrorCase{"UnknownModel", "#1,NOPE:1\n", "bad device name 'NOPE' at line 1 file '{F}'"},
        TErrorCase{"Number1000", "#1000,PROBE:1\n", "bad device name 'PROBE' at line 1 file '{F}'"},
        TErrorCase{"LowerCaseWithoutColon", "[DIRECT]\n#1,probe\n", "bad device name 'probe' at line 2 file '{F}'"},
        TErrorCase{"NetworkUnitOnBusPort", "#1,NET:1\n", "bad device name 'NET' at line 1 file '{F}'"},
        TErrorCase{"ParameterWithoutDevice", "PERIOD=1\n",
                   "found parameter specification without device at line 1 file '{F}'"},
        TErrorCase{"ParameterAfterSection", kDev + "[DIRECT]\nPERIOD=1\n",
                   "found parameter specification without device at line 3 file '{F}'"},
        TErrorCase{"ChannelWithoutDevice", ">1.2.3.4:6,1\n",
                   "found channel specification without device at line 1 file '{F}'"},
        TErrorCase{"ChannelLineFormat", kDev + ">1.2.3:6,1\n", "Bad line format at line 2 file '{F}'"},
        TErrorCase{"ChannelZeroAddress", kDev + ">1.2.3.0:6,1\n",
                   "Zero address of channel not allowed at line 2 file '{F}'"},
        TErrorCase{"ChannelBadNumber", kDev + ">1.2.3.FOO:6,1\n", "Bad format of number 'FOO' at line 2 file '{F}'"},
        TErrorCase{"ChannelFieldMissed", kDev + ">1.2..4:6,1\n", "The field is missed at line 2 file '{F}'"},
        TErrorCase{"ChannelDuplicate", kDev + ">1.2.3.4:6,1\n>1.2.3.4:6,2\n",
                   "Duplicate channel address at line 3 file '{F}'"},
        TErrorCase{"AutomaticNumberingNeedsNoNumber", "#PROBE:1\n#PROBE:1\n", "duplicated address at line 2 file '{F}'",
                   true}),
    [](const auto& info) { return std::string(info.param.Name); });

// Builds the list directly because Parse would create the file. The message has no "at line" part,
// as no including file is open.
TEST_F(DescriptionParser, MissingTopLevelFile) {
  TDeviceList list(Dir.File("none.ini"), nullptr, false);
  EXPECT_EQ(list.ErrorText, "file '" + Dir.File("none.ini") + "' not found");
}

TEST_F(DescriptionParser, IncludeDepthIsEight) {
  // dev.ini and seven nested includes are open when the eighth include is met.
  for (int i = 1; i <= 8; i++)
    Dir.Write("f" + std::to_string(i) + ".ini", "<INCLUDE f" + std::to_string(i + 1) + ".ini>\n");
  // Ends the chain with an existing file, so without the limit the parse would finish quietly and
  // not stop on a missing name.
  Dir.Write("f9.ini", "");
  auto list = Parse("<INCLUDE f1.ini>\n");
  EXPECT_EQ(list->ErrorText, "The depth is exceeded at line 1 file '" + Dir.File("f7.ini") + "'");

  // With f7.ini holding a device in place of an include, dev.ini and f1 to f7 make exactly eight
  // open files, which is still allowed.
  Dir.Write("f7.ini", "#1,PROBE:1\n");
  EXPECT_EQ(Parse("<INCLUDE f1.ini>\n")->ErrorText, "");
}

TEST_F(DescriptionParser, FileThatIncludesItselfEndsAtTheDepth) {
  auto list = Parse("; the same file again\n<INCLUDE dev.ini>\n");
  EXPECT_EQ(list->ErrorText, "The depth is exceeded at line 2 file '" + Dir.File("dev.ini") + "'");
}

// The limit applies to the raw line, even to a comment that would otherwise be skipped. The 2^20
// characters are far above 65536, and the parse ends there with an error instead of going on with
// a cut line.
TEST_F(DescriptionParser, LineAbove64KBEndsTheParse) {
  auto list = Parse("#1,PROBE:1\n; " + std::string(1 << 20, 'c') + "\n#2,PROBE:2\n");
  EXPECT_EQ(list->ErrorText, "line 2 of file '" + Dir.File("dev.ini") + "' is longer than 65536 bytes");
  // in the script text too
  list = Parse("[CODE]\nbegin\n// " + std::string(70000, 'c') + "\nend.\n");
  EXPECT_EQ(list->ErrorText, "line 3 of file '" + Dir.File("dev.ini") + "' is longer than 65536 bytes");
}

// The directory exists, so a plain "not found" would be wrong; it is refused when the include is
// met, with the including line added to the message.
TEST_F(DescriptionParser, IncludedDirectoryEndsTheParse) {
  const std::string sub = Dir.File("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  EXPECT_EQ(Parse("<INCLUDE " + sub + ">\n")->ErrorText,
            "file '" + sub + "' is not a regular file at line 1 file '" + Dir.File("dev.ini") + "'");
}

TEST_F(DescriptionParser, IncludeWithDirectoryIsTakenAsWritten) {
  Dir.Write("other.ini", "#1,PROBE:1\n");
  auto list = Parse("<INCLUDE " + Dir.File("other.ini") + ">\n");
  EXPECT_EQ(list->ErrorText, "");
  EXPECT_EQ(list->Count(), 1);
  // A bare name is looked up beside the including file, but a name with a slash is used unchanged.
  // So "./other.ini" is sought in the process's working directory and not in the temporary one
  // where the file lies.
  EXPECT_EQ(Parse("<INCLUDE ./other.ini>\n")->ErrorText,
            "file './other.ini' not found at line 1 file '" + Dir.File("dev.ini") + "'");
}

// One site that uses most kinds of line together, so that their effects on each other show:
// equates in channels, an include between devices, and a section change after it.
TEST_F(DescriptionParser, ValidFileBuildsTheDeviceList) {
  Dir.Write("part.ini",
            "[HUX]\n"
            "#7,PROBE:1[3] ; included\n"
            "NAME='inc'\n");
  // Must exist before the parse, because the ADDZAM and script messages are logged while the list
  // is being built.
  TLogCapture log;
  TFakeClock clock;
  // With the fake clock no time passes during the compile, which makes the logged duration exactly
  // 0 ms.
  TClockGuard useClock(&clock);
  // The equate is written "room" and used as ROOM, so names match without regard to case. "#5,
  // probe : 1" has stray blanks and a lower case model, both accepted. Parameters and the channel
  // belong to the device line before them. From the [Code:...] line on, the text is script and the
  // description rules no longer apply.
  auto list = Parse(
      "; the site's first line\n"
      "<MODE DUALCONFIG>\n"
      "room <EQU> 7\n"
      "<ADDZAM MODEL=ZAMT PORT=/dev/ttyS1 SLOW=1>\n"
      "<ADDZAM MODEL=HUX47GW GPORT=4001 PORT=bus2 GIP=10.0.0.5>\n"
      "  #5, probe : 1 ; Main door of the first entrance, longer than forty\n"
      "NAME = 'Main door'\n"
      "PERIOD=20\n"
      "HEXA=$14\n"
      "HEXB=14H\n"
      "PAIR=1[5]\n"
      "IP=\"10.0.0.1\"\n"
      "MASK=$FFFFFFFF1\n"
      "PERIOD=99 ; the first definition stays\n"
      ">1.2.ROOM.4:6,1 ; Door sensor\n"
      "#6,PROBE:2[1]\n"
      "<include part.ini>\n"
      "[DIRECT]\n"
      "#9,probe:\n"
      "#10,NET\n"
      "#11 , NET : 44\n"
      "[Code:pascalscript]\n"
      "var x: Integer; // ; raw line kept\n"
      "  //" +
      std::string(300, 'z') + "\n");
  ASSERT_EQ(list->ErrorText, "");
  ASSERT_EQ(list->Count(), 6);

  struct TExpect {
    uint16_t ID;
    uint8_t Address;
    uint8_t ZAM;
    bool OnThreadPort;
    const char* Comment;
  };
  // Rows follow the order of reading, so #7 from part.ini stands between #6 and the direct
  // devices. "2[1]" gives ZAM 2 and address 1; "1[3]" gives ZAM 1 and address 3. In [DIRECT] the
  // port is null and the address 255, even for "NET : 44". The first comment is cut to 40
  // characters, the last of them a blank.
  const TExpect expect[] = {{5, 1, 0, true, "Main door of the first entrance, longer "},
                            {6, 1, 2, true, ""},
                            {7, 3, 1, true, "included"},
                            {9, 255, 0, false, ""},
                            {10, 255, 0, false, ""},
                            {11, 255, 0, false, ""}};
  for (int32_t i = 0; i < list->Count(); i++) {
    SCOPED_TRACE(i);
    TProbeDevice* d = Probe(*list, i);
    // The NET devices pass too, because their creator also makes a TProbeDevice.
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->ID, expect[i].ID);
    EXPECT_EQ(d->HUXAddress, expect[i].Address);
    EXPECT_EQ(d->ZAMNumber, expect[i].ZAM);
    EXPECT_EQ(d->Port, expect[i].OnThreadPort ? &GThreadPort : nullptr);
    EXPECT_EQ(d->Comment, expect[i].Comment);
    EXPECT_EQ(d->Owner, list.get());
    EXPECT_EQ(d->Resources, std::vector<TResource*>{list->PortList.get()});
  }

  TProbeDevice* door = Probe(*list, 0);
  struct TParam {
    const char* Name;
    TVarType Type;
    std::string Text;
  };
  // Blanks inside quotes are lost: 'Main door' gives "Maindoor". $14 and 14H are both hexadecimal
  // 20. A pair is high*65536+low, so 1[5] is 65536+5 = 65541. MASK has nine hex digits and keeps
  // the low 32 bits: $FFFFFFFF1 becomes 0xFFFFFFF1 = 4294967281.
  const TParam params[] = {{"NAME", TVarType::String, "Maindoor"},   {"PERIOD", TVarType::Float, "20"},
                           {"HEXA", TVarType::Integer, "20"},        {"HEXB", TVarType::Integer, "20"},
                           {"PAIR", TVarType::Integer, "65541"},     {"IP", TVarType::String, "10.0.0.1"},
                           {"MASK", TVarType::Integer, "4294967281"}};
  // The equal count shows that the second PERIOD line added no entry of its own.
  EXPECT_EQ(door->Parameters().size(), std::size(params));
  for (const TParam& p : params) {
    SCOPED_TRACE(p.Name);
    TParameterItem* item = door->FindParameter(p.Name);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->Value.Type(), p.Type);
    EXPECT_EQ(item->Value.AsString(), p.Text);
  }
  // Index 2 is #7. Its NAME stays apart from the one of #5, though both go by the same key.
  EXPECT_EQ(Probe(*list, 2)->FindParameter("NAME")->Value.AsString(), "inc");

  ASSERT_EQ(list->ChannelList->Count(), 1u);
  TChannel* ch = list->ChannelList->Items(0);
  // The third part was written ROOM and comes out as 7 through the equate.
  EXPECT_TRUE(ch->AddrIs(1, 2, 7, 4));
  EXPECT_EQ(ch->DType, 6);
  EXPECT_EQ(ch->Addr, 1);
  EXPECT_EQ(ch->NameText(), "Door sensor");
  EXPECT_EQ(ch->Owner, door);
  EXPECT_EQ(ch->DeviceNumber, 0xFFFF);
  // The link has to be kept on both sides: the channel points to its device and the device lists
  // the channel.
  EXPECT_EQ(door->Channels, std::vector<TChannel*>{ch});

  auto* ports = dynamic_cast<TFakePortList*>(list->PortList.get());
  ASSERT_NE(ports, nullptr);
  ASSERT_EQ(ports->Ports.size(), 2u);
  EXPECT_EQ(ports->Ports[0].Model, bpmSerialPlain);
  EXPECT_EQ(ports->Ports[0].Port, "/dev/ttyS1");
  // GIP and GPORT were left out on this line, so the loopback address and port 4000 are filled in.
  EXPECT_EQ(ports->Ports[0].GatewayIP, "127.0.0.1");
  EXPECT_EQ(ports->Ports[0].GatewayPort, 4000);
  EXPECT_EQ(ports->Ports[1].Model, bpmGateway);
  // GPORT=4001 stands before PORT=bus2 on this line, so a search that found PORT inside GPORT
  // would give "4001" here.
  EXPECT_EQ(ports->Ports[1].Port, "bus2");
  EXPECT_EQ(ports->Ports[1].GatewayIP, "10.0.0.5");
  EXPECT_EQ(ports->Ports[1].GatewayPort, 4001);
  // The keys are logged in a fixed order whatever their order in the file, and the unknown key
  // SLOW is left out without an error.
  EXPECT_TRUE(log.Contains(LOG_INFO, "try create addzam: MODEL=ZAMT PORT=/dev/ttyS1 GIP=127.0.0.1 GPORT=4000"));
  EXPECT_TRUE(log.Contains(LOG_INFO, "try create addzam: MODEL=HUX47GW PORT=bus2 GIP=10.0.0.5 GPORT=4001"));

  ASSERT_NE(list->Script, nullptr);
  // The section header said "pascalscript"; the language is reported in its own spelling.
  EXPECT_EQ(list->Script->Language(), "PascalScript");
  // Script lines are kept raw: leading blanks stay, a semicolon starts no comment, and the 304
  // characters of the last line pass the 255 at which configuration lines are cut.
  EXPECT_EQ(list->Script->Lines(),
            (std::vector<std::string>{"var x: Integer; // ; raw line kept", "  //" + std::string(300, 'z')}));
  EXPECT_TRUE(log.Contains(LOG_INFO, "script compiled successfully (0 ms)"));

  // Equates are dropped once the parse is over, while the include stack stays as an empty object.
  EXPECT_EQ(list->Equates, nullptr);
  EXPECT_FALSE(list->IsOneConfig());
  EXPECT_FALSE(list->EnableException);
  ASSERT_NE(list->IncludeStack, nullptr);
  EXPECT_EQ(list->IncludeStack->Count(), 0);
}

// With OneConfig set, the numbers in the text are ignored: #7 becomes 1, and the count runs on
// through the section change to 3.
TEST_F(DescriptionParser, AutomaticNumberingTakesTheNextFreeNumber) {
  auto list = Parse("#7,PROBE:3\n#PROBE:4\n[DIRECT]\n#PROBE:\n", true);
  ASSERT_EQ(list->ErrorText, "");
  ASSERT_EQ(list->Count(), 3);
  EXPECT_EQ(list->Items(0)->ID, 1);
  EXPECT_EQ(list->Items(1)->ID, 2);
  EXPECT_EQ(list->Items(2)->ID, 3);
  EXPECT_TRUE(list->IsOneConfig());

  // The MODE line turns the numbering on by itself, in lower case and against the false passed to
  // the constructor.
  auto moded = Parse("<MODE oneconfig>\n#7,PROBE:3\n", false);
  ASSERT_EQ(moded->ErrorText, "");
  EXPECT_EQ(moded->Items(0)->ID, 1);
}

// The three devices share address 1 but have ZAM 0, 2 and 3, so none is a duplicate. The second
// [HUX] header matters: an ADDZAM that follows a device without a new header is refused.
TEST_F(DescriptionParser, ExtraPortsAllowSameAddressOnOtherPort) {
  auto list = Parse(
      "<ADDZAM MODEL=ZAM-M PORT=/dev/ttyS2>\n"
      "<ADDZAM MODEL=3 PORT=box2>\n"
      "#1,PROBE:1\n"
      "#2,PROBE:2[1]\n"
      "[HUX] ; a new header allows more ports\n"
      "<ADDZAM MODEL=ZAM-ME PORT=box3>\n"
      "#3,PROBE:3[1]\n");
  ASSERT_EQ(list->ErrorText, "");
  auto* ports = dynamic_cast<TFakePortList*>(list->PortList.get());
  ASSERT_EQ(ports->Ports.size(), 3u);
  EXPECT_EQ(ports->Ports[0].Model, bpmSerialFramed);
  // The code 3 and the name ZAM-ME select the same port model.
  EXPECT_EQ(ports->Ports[1].Model, bpmUDPDirect);
  EXPECT_EQ(ports->Ports[2].Model, bpmUDPDirect);
  EXPECT_EQ(list->Items(2)->ZAMNumber, 3);
}

TEST_F(DescriptionParser, AddZAMKeysStandAtAWordStart) {
  auto list = Parse("<ADDZAM MODEL=HUX47GW GPORT=x PORT:p1>\n");
  ASSERT_EQ(list->ErrorText, "");
  auto* ports = dynamic_cast<TFakePortList*>(list->PortList.get());
  ASSERT_EQ(ports->Ports.size(), 1u);
  // PORT must not be found inside GPORT, which would give "x". A colon separates key and value as
  // well as an equals sign does.
  EXPECT_EQ(ports->Ports[0].Port, "p1");
  EXPECT_EQ(ports->Ports[0].GatewayPort, 4000);  // unconvertible
}

TEST_F(DescriptionParser, WithoutPortFactoryAddZAMFails) {
  SetBusPortFactory(nullptr);
  auto list = Parse("#1,PROBE:1\n");
  EXPECT_EQ(list->ErrorText, "");
  // Even with no factory the devices get a port list, so a site without ADDZAM lines loads; asking
  // for an extra port is what fails.
  ASSERT_NE(dynamic_cast<IBusPortList*>(list->PortList.get()), nullptr);
  EXPECT_EQ(
      Parse("<ADDZAM MODEL=ZAMT PORT=x>\n")->ErrorText,
      "error at creation ZAM:bus ports are not available, description in a line 1 file '" + Dir.File("dev.ini") + "'");
}

TEST_F(DescriptionParser, EmptyCodeSectionLeavesNoScript) {
  TLogCapture log;
  auto list = Parse("#1,PROBE:1\n[CODE]\n");
  ASSERT_EQ(list->ErrorText, "");
  EXPECT_EQ(list->Script, nullptr);
  // Nothing was compiled, so no log line may mention a script, neither as success nor as failure.
  for (const std::string& line : log.Texts()) EXPECT_EQ(line.find("script"), std::string::npos) << line;
}

TEST_F(DescriptionParser, CodeSectionTakesEverythingAfterIt) {
  // [CODE] inside an include: the rest of the include and of the includer are script.
  Dir.Write("code.ini", "[CODE:PASCALSCRIPT]\n{ <INCLUDE none>\n");
  auto list = Parse("<INCLUDE code.ini>\n[HUX]\n#1,BAD }\n");
  ASSERT_EQ(list->ErrorText, "");
  ASSERT_NE(list->Script, nullptr);
  EXPECT_EQ(list->Script->Language(), "PascalScript");
  // The brace opened in code.ini closes in dev.ini, so the joined text is a single Pascal comment.
  // What looks like a directive, a section and a device is kept as script text and raises no
  // error.
  EXPECT_EQ(list->Script->Lines(), (std::vector<std::string>{"{ <INCLUDE none>", "[HUX]", "#1,BAD }"}));
}

// The device gets the thread's port and keeps its address 4, where a [DIRECT] section would have
// given null and 255.
TEST_F(DescriptionParser, LinesBeforeAnySectionAreHUX) {
  auto list = Parse("#1,PROBE:4\n");
  ASSERT_EQ(list->ErrorText, "");
  EXPECT_EQ(Probe(*list, 0)->Port, &GThreadPort);
  EXPECT_EQ(list->Items(0)->HUXAddress, 4);
}

// The line has 6 + 260 + 1 = 267 characters, and the first 255 hold NAME=' and 249 letters,
// without the closing quote.
TEST_F(DescriptionParser, ConfigurationLinesAreCutAt255) {
  // The cut drops the closing quote, so the value is refused.
  auto list = Parse(kDev + "NAME='" + std::string(260, 'a') + "'\n");
  EXPECT_EQ(list->ErrorText, "bad parameter at line 2 file '" + Dir.File("dev.ini") + "'");
}

}  // namespace
