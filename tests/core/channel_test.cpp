/*
 * Checks how channel records are read from a channel file or from single '>' lines, and how the
 * list finds, deletes and marks them. Create reads a whole file; CreateEmpty starts with no
 * records and takes lines through AddChannelLine, with the equates of the table it is given.
 * Either way a failure leaves its code in ErrorCode, and ErrorText turns the code into words: with
 * file and line for a channel file, without them for a '>' line.
 */
#include "core/channels/channel.h"

#include <gtest/gtest.h>

#include "platform/rtl/str_utils.h"
#include "tests/support/temp_dir.h"

namespace {

// VALUE has 5 characters, the 37 pairs 74 and the final 0 one more. That 0 joins the last 1 to
// make 10, so the text stays a valid formula.
const std::string k80 = "VALUE" + [] {
  std::string s;
  for (int i = 0; i < 37; i++) s += "+1";
  return s + "0";
}();  // 80 characters
// One character over the limit but still a valid formula, so only its length can be the reason for
// a refusal.
const std::string k81 = k80 + "0";

// ---- channel file: one line per error code, long texts ----

struct FileCase {
  const char* Name;
  std::string Content;
  int32_t Code;
  const char* Text;  // "%F" stands for the file name
};

class ChannelFileErrors : public ::testing::TestWithParam<FileCase> {};

TEST_P(ChannelFileErrors, GiveCodeAndLongText) {
  const FileCase& c = GetParam();
  TTempDir dir;
  std::string name = dir.Write("ch.ini", c.Content);
  auto list = TChannelList::Create(name);
  EXPECT_EQ(list->ErrorCode, c.Code);
  // The temporary path is known only at run time, so it is put into the expected text here.
  EXPECT_EQ(list->ErrorText(), StringReplace(c.Text, "%F", name, 0));
}

// A valid first line, so that the failing line has a number other than 1 and the count is tested.
const std::string kGood = "1.1.1.1:1,6,1\n";

// A bracket adds 256 times its number: 255[256] is 255 + 65536 = 65791, above the 16-bit range.
// Equates are not applied to the address words of a file, so K fails there. Everything after the
// third comma is the flag, hence '1,2'. Duplicates are judged by the four address words alone, and
// blank and comment lines count as lines. The formula check goes beyond the grammar: 1/VALUE is
// well formed and still refused.
INSTANTIATE_TEST_SUITE_P(
    Lines, ChannelFileErrors,
    ::testing::Values(
        FileCase{"NoDot", kGood + "1.2.3:5,6,7\n", -2, "Bad line format 2 in file %F"},
        FileCase{"NoColon", "1.2.3.4,5,6,7\n", -2, "Bad line format 1 in file %F"},
        FileCase{"NoCommaAfterType", "1.2.3.4:5,6\n", -2, "Bad line format 1 in file %F"},
        FileCase{"NoCommaAfterDevice", "1.2.3.4:5\n", -2, "Bad line format 1 in file %F"},
        FileCase{"LetterInAddress", "1.2.X.4:5,6,7\n", -3, "Bad format of number 'X' at line 1 in file %F"},
        FileCase{"AddressAbove65535", "1.2.65536.4:5,6,7\n", -3,
                 "Bad format of number '65536' at line 1 in file %F"},
        FileCase{"EquateInAddressWord", "K<EQU>3\n1.2.K.4:5,6,7\n", -3,
                 "Bad format of number 'K' at line 2 in file %F"},
        FileCase{"UnknownEquate", "1.2.3.4:5,FOO,7\n", -3, "Bad format of number 'FOO' at line 1 in file %F"},
        FileCase{"EmptyField", "1.2.3.4:5,,7\n", -3, "Bad format of number '' at line 1 in file %F"},
        FileCase{"BracketAbove65535", "1.2.3.4:5,6,255[256]\n", -3,
                 "Bad format of number '255[256]' at line 1 in file %F"},
        FileCase{"BadFlag", "1.2.3.4:5,6,7,1,2\n", -3, "Bad format of number '1,2' at line 1 in file %F"},
        FileCase{"Duplicate", kGood + "1.2.3.4:5,6,7\n 1.2.3.4:5,6,8\n", -5,
                 "Duplicate channel address at line 3 in file %F"},
        FileCase{"LongFormula", "1.2.3.4:5,6,7=" + k81 + "\n", -6, "Very long expression at line 1 in file %F"},
        FileCase{"BadFormula", "1.2.3.4:5,6,7=VALUE*\n", -7,
                 "Failure at check of expression at line 1 in file %F"},
        FileCase{"FormulaDividesByValue", "1.2.3.4:5,6,7=1/VALUE\n", -7,
                 "Failure at check of expression at line 1 in file %F"},
        FileCase{"ZeroWord", "; header\n\n0.2.3.4:5,6,7\n", -9,
                 "Zero address of channel not allowed at line 3 in file %F"},
        FileCase{"ZeroLastWord", "1.2.3.0:5,6,7\n", -9, "Zero address of channel not allowed at line 1 in file %F"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(ChannelFile, MissingFileAndReadError) {
  TTempDir dir;
  auto missing = TChannelList::Create(dir.Path() + "/none.ini");
  EXPECT_EQ(missing->ErrorCode, -1);
  EXPECT_EQ(missing->ErrorText(), "File " + dir.Path() + "/none.ini not found");

  auto unreadable = TChannelList::Create(dir.Path());  // a directory is no file to read
  EXPECT_EQ(unreadable->ErrorCode, cleNotRegular);
  EXPECT_EQ(unreadable->ErrorText(), "File " + dir.Path() + " is not a regular file");
}

TEST(ChannelFile, LineAbove64KBEndsTheRead) {
  TTempDir dir;
  // The second line has exactly 65536 bytes with its "; " and is accepted; the third is the first
  // one over the limit. Being a comment does not excuse its length.
  std::string name = dir.Write("ch.ini", kGood + "; " + std::string(65534, 'c') + "\n; " + std::string(1 << 20, 'c') +
                                             "\n1.1.1.2:1,6,1\n");
  auto list = TChannelList::Create(name);
  EXPECT_EQ(list->ErrorCode, -11);
  EXPECT_EQ(list->ErrorText(), "line 3 of file '" + name + "' is longer than 65536 bytes");
}

TEST(ChannelFile, CodesWithoutALineOfTheirOwn) {
  TTempDir dir;
  std::string name = dir.Write("ch.ini", kGood);
  auto list = TChannelList::Create(name);
  ASSERT_EQ(list->ErrorCode, 0);
  EXPECT_EQ(list->ErrorText(), "");
  // ErrorText is built from ErrorCode at each call, so setting the code by hand shows the text for
  // codes without wording of their own.
  list->ErrorCode = -8;
  EXPECT_EQ(list->ErrorText(), "Unrecognize error in file " + name);
  list->ErrorCode = -10;
  EXPECT_EQ(list->ErrorText(), "Unrecognize error in file " + name);
}

TEST(ChannelFile, ReadsRecordsWithEquatesCommentsAndFormulas) {
  TTempDir dir;
  // Mixes both kinds of line end. The name TYPE needs three steps to reach 6, and the record that
  // uses it writes it in small letters. On a record line the text after ';' is kept as the
  // channel's name.
  std::string name = dir.Write("ch.ini",
                               "; channels of house 5\r\n"
                               "pump <EQU> 3[1]\r\n"
                               "TYPE<EQU>T2\nT2<EQU>T3\nT3<EQU>6\n"
                               "1.2.3.4:5,6,7=VALUE*2 ; Main pump pressure\n"
                               " 1 . 2 . 3 . 5 : 5 , type , pump , 1 ;" +
                                   std::string(60, 'c') +
                                   "\n"
                                   "1.2.3.6:5,6,2[3]=(value-4)*100/16\n"
                                   "1.2.3.7:65535,6,0[255],0\n"
                                   "1.2.3.8:5,6,9=" +
                                   k80 + "\n");
  auto list = TChannelList::Create(name);
  ASSERT_EQ(list->ErrorCode, 0) << list->ErrorText();
  // Comment and equate lines count too: five of them and five records. The final line break starts
  // no further line.
  EXPECT_EQ(list->LineNo, 10);
  ASSERT_EQ(list->Count(), 5u);

  const TChannel* c = list->Items(0);
  EXPECT_TRUE(c->AddrIs(1, 2, 3, 4));
  EXPECT_EQ(c->DeviceNumber, 5);
  EXPECT_EQ(c->DType, 6);
  EXPECT_EQ(c->Addr, 7);
  EXPECT_EQ(c->Expression, "VALUE*2");
  EXPECT_EQ(c->NameText(), "Main pump pressure");
  // Holds although the line has no flag; the checks from here on show the state in which a new
  // record starts. DataChange is set before there is any data, while DataReady is not.
  EXPECT_TRUE(c->ChangesOnly);
  EXPECT_EQ(c->State, 3);
  EXPECT_TRUE(c->DataChange);
  EXPECT_FALSE(c->DataReady);
  EXPECT_TRUE(c->ExpressionOk);
  EXPECT_EQ(c->SendCount, 0);
  EXPECT_EQ(c->Owner, nullptr);
  EXPECT_EQ(c->Time, 0.0);
  for (uint8_t b : c->Value) EXPECT_EQ(b, 0);

  c = list->Items(1);  // blanks and case do not matter; equates over three levels
  EXPECT_TRUE(c->AddrIs(1, 2, 3, 5));
  EXPECT_EQ(c->DType, 6);
  // pump stands for 3[1], which is 3 + 256 * 1.
  EXPECT_EQ(c->Addr, 259);
  EXPECT_TRUE(c->ChangesOnly);  // the flag of a channel-file line has no effect
  EXPECT_EQ(c->NameText(), std::string(49, 'c'));
  // The name field holds 50 characters with its NUL, so 49 of the 60 remain.
  EXPECT_EQ(c->Name[49], '\0');

  EXPECT_EQ(list->Items(2)->Addr, 2 + 256 * 3);
  // The formula is stored in capitals; the calculator would refuse "value" as an unknown name.
  EXPECT_EQ(list->Items(2)->Expression, "(VALUE-4)*100/16");
  EXPECT_EQ(list->Items(3)->DeviceNumber, 65535);
  // 0[255] is 255 * 256 = 65280.
  EXPECT_EQ(list->Items(3)->Addr, 65280);
  EXPECT_EQ(list->Items(4)->Expression, k80);
}

// ---- '>' lines: short texts ----

struct LineCase {
  const char* Name;
  std::string Line;
  int32_t Code;
  const char* Text;
};

class ChannelLineErrors : public ::testing::TestWithParam<LineCase> {};

TEST_P(ChannelLineErrors, GiveCodeAndShortText) {
  const LineCase& c = GetParam();
  TEQUTable equ;
  // K is worth 259 and fits; BIG is worth 65791, so it resolves but must then be refused for its
  // size.
  equ.Add("K", "3[1]");
  equ.Add("BIG", "255[256]");
  auto list = TChannelList::CreateEmpty(&equ);
  // The record already in the list gives the duplicate cases something to meet, and the count of 1
  // below proves that a refused line adds nothing.
  ASSERT_NE(list->AddChannelLine(">1.2.3.4:6,7"), nullptr);
  EXPECT_EQ(list->AddChannelLine(c.Line), nullptr);
  EXPECT_EQ(list->ErrorCode, c.Code);
  EXPECT_EQ(list->ErrorText(), c.Text);
  EXPECT_EQ(list->Count(), 1u);
  // No file is read, so the line number stays at 0.
  EXPECT_EQ(list->LineNo, 0);
}

// A missing field has a code of its own here, -8, where a channel file reports a bad number with
// empty text. For a bracket that is too large the text quotes the whole field after its equate is
// replaced; for a bad part inside it, only that part, as with 'Q'.
INSTANTIATE_TEST_SUITE_P(
    Lines, ChannelLineErrors,
    ::testing::Values(LineCase{"NoMark", "1.2.3.5:6,7", -2, "Bad line format"},
                      LineCase{"NoCommaAfterType", ">1.2.3.5:6", -2, "Bad line format"},
                      LineCase{"NoColon", ">1.2.3.5,6,7", -2, "Bad line format"},
                      LineCase{"LetterInField", ">1.2.3.5:6,X", -3, "Bad format of number 'X'"},
                      LineCase{"WordAbove65535", ">1.2.3.5:70000,7", -3, "Bad format of number '70000'"},
                      LineCase{"BracketAbove65535", ">1.2.3.BIG:6,7", -3, "Bad format of number '255[256]'"},
                      LineCase{"BadFlag", ">1.2.3.5:6,7,Y", -3, "Bad format of number 'Y'"},
                      LineCase{"BracketOfBadPart", ">1.2.3.5:6,1[Q]", -3, "Bad format of number 'Q'"},
                      LineCase{"Duplicate", ">1.2.3.4:6,8", -5, "Duplicate channel address"},
                      LineCase{"DuplicateThroughEquate", ">1.2.3.4:6,K", -5, "Duplicate channel address"},
                      LineCase{"LongFormula", ">1.2.3.5:6,7=" + k81, -6, "Very long expression"},
                      LineCase{"BadFormula", ">1.2.3.5:6,7=(VALUE", -7, "Failure at check of expression"},
                      LineCase{"EndsAfterTypeComma", ">1.2.3.5:6,", -8, "The field is missed"},
                      LineCase{"EmptyWord", ">1..3.5:6,7", -8, "The field is missed"},
                      LineCase{"EmptyType", ">1.2.3.5:,7", -8, "The field is missed"},
                      LineCase{"ZeroWord", ">1.2.0.5:6,7", -9, "Zero address of channel not allowed"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(ChannelLine, ShortTextsOfCodesWithoutALine) {
  auto list = TChannelList::CreateEmpty(nullptr);
  list->ErrorCode = -4;
  EXPECT_EQ(list->ErrorText(), "Unrecognize error");
  list->ErrorCode = -12;
  EXPECT_EQ(list->ErrorText(), "Unrecognize error");
  list->ErrorCode = cleLongLine;
  EXPECT_EQ(list->ErrorText(), "Line too long");
  list->ErrorCode = 0;
  EXPECT_EQ(list->ErrorText(), "");
}

TEST(ChannelLine, ParsesFieldsEquatesAndFlag) {
  TEQUTable equ;
  equ.Add("K", "3[1]");
  equ.Add("L", "9");
  equ.Add("HI", "2");
  auto list = TChannelList::CreateEmpty(&equ);

  // A '>' line has no device number: after the colon come type, address and an optional flag.
  TChannel* c = list->AddChannelLine(">1.2.3.4:6,7,1=VALUE*2");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(list->ErrorCode, 0);
  EXPECT_TRUE(c->AddrIs(1, 2, 3, 4));
  EXPECT_EQ(c->DType, 6);
  EXPECT_EQ(c->Addr, 7);
  // The value a record gets when its line names no device.
  EXPECT_EQ(c->DeviceNumber, 65535);
  // Flag 1 turns ChangesOnly off; without a flag, or with 0, it is on.
  EXPECT_FALSE(c->ChangesOnly);
  EXPECT_EQ(c->Expression, "VALUE*2");
  EXPECT_EQ(c->State, 3);
  EXPECT_TRUE(c->DataChange);
  for (char b : c->Name) EXPECT_EQ(b, '\0');

  c = list->AddChannelLine(">1.2.3.5:6,3[1]");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Addr, 259);
  EXPECT_TRUE(c->ChangesOnly);
  EXPECT_EQ(c->Expression, "");

  // Unlike in a channel file, the address words are resolved too: L becomes 9 and K becomes 259.
  c = list->AddChannelLine(">L.2.3.K:6,K,0");  // every field goes through the equates
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->AddrIs(9, 2, 3, 259));
  EXPECT_EQ(c->Addr, 259);
  EXPECT_TRUE(c->ChangesOnly);

  // The number and its bracket are resolved one by one: L is 9 and HI is 2, so the address is 9 +
  // 2 * 256 = 521.
  c = list->AddChannelLine(">1.2.3.6:6,L[HI],");  // an empty flag is 0
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Addr, 9 + 512);
  EXPECT_TRUE(c->ChangesOnly);
  EXPECT_EQ(list->Count(), 4u);
}

TEST(ChannelList, RecordsKeepTheirAddressesAndAreFoundByAddress) {
  auto list = TChannelList::CreateEmpty(nullptr);
  TChannel* first = list->AddChannelLine(">1.1.1.1:6,1");
  ASSERT_NE(first, nullptr);
  // Adds enough records to make the list grow several times; the pointer to the first must stay
  // valid, since callers keep such pointers.
  for (int i = 2; i < 200; i++) ASSERT_NE(list->AddChannelLine(">1.1.1." + std::to_string(i) + ":6,1"), nullptr);
  EXPECT_EQ(list->Items(0), first);
  EXPECT_EQ(list->FindChannel(1, 1, 1, 1), first);
  // The last word runs from 1 and the index from 0, so 150 is at index 149.
  EXPECT_EQ(list->FindChannel(1, 1, 1, 150), list->Items(149));
  EXPECT_EQ(list->FindChannel(1, 1, 2, 1), nullptr);

  EXPECT_EQ(list->Get2("1.1.1.1"), first);
  EXPECT_EQ(list->Get2("1.1.1.199"), list->Items(198));
  EXPECT_EQ(list->Get2("1.1.1"), nullptr);
  EXPECT_EQ(list->Get2("a.b.c.d"), nullptr);
  EXPECT_EQ(list->Get2("1.1.1.1.1"), nullptr);
  EXPECT_EQ(list->Get2("1.1.1.200"), nullptr);
  // Cut to 16 bits, 65537 would be 1 and find the first record; the text must be refused instead.
  EXPECT_EQ(list->Get2("1.1.1.65537"), nullptr);
}

// Records taken over with Add (copies of channel-file records) are found
// too; of two records with one address the first in list order is found,
// also after records are deleted.
TEST(ChannelList, FindsTheFirstRecordOfAnAddressAfterAddAndDelete) {
  auto list = TChannelList::CreateEmpty(nullptr);
  TChannel* a = list->AddChannelLine(">1.2.3.4:6,1");
  ASSERT_NE(a, nullptr);
  auto copy = std::make_unique<TChannel>(*a);
  // Add takes ownership and accepts an address that is already in the list, which AddChannelLine
  // refuses below.
  TChannel* b = list->Add(std::move(copy));
  TChannel* c = list->Add(std::make_unique<TChannel>(*a));
  ASSERT_NE(list->AddChannelLine(">5.6.7.8:6,1"), nullptr);
  EXPECT_EQ(list->Items(1), b);
  EXPECT_EQ(list->FindChannel(1, 2, 3, 4), a);
  EXPECT_EQ(list->AddChannelLine(">1.2.3.4:6,2"), nullptr);
  EXPECT_EQ(list->ErrorCode, cleDuplicateAddress);

  list->Delete(1);  // b: a is still the first
  EXPECT_EQ(list->FindChannel(1, 2, 3, 4), a);
  // The pointer a must not be used after this. The lookup has to move on to c, which now stands
  // first for the address.
  list->Delete(0);  // a: c follows
  EXPECT_EQ(list->FindChannel(1, 2, 3, 4), c);
  list->Delete(0);
  EXPECT_EQ(list->FindChannel(1, 2, 3, 4), nullptr);
  EXPECT_NE(list->Get2("5.6.7.8"), nullptr);
  EXPECT_NE(list->AddChannelLine(">1.2.3.4:6,3"), nullptr);
  list->Clear();
  EXPECT_EQ(list->FindChannel(5, 6, 7, 8), nullptr);
  EXPECT_EQ(list->Count(), 0u);
}

TEST(ChannelList, SendAllAndCountOnState) {
  auto list = TChannelList::CreateEmpty(nullptr);
  for (int i = 1; i <= 3; i++) list->AddChannelLine(">1.1.1." + std::to_string(i) + ":6,1");
  EXPECT_EQ(list->CountOnState(3), 3);
  // New records start with DataChange set, so it is cleared first; otherwise SendAll could do
  // nothing and still pass.
  for (size_t i = 0; i < list->Count(); i++) list->Items(i)->DataChange = false;
  list->Items(1)->State = 0;
  EXPECT_EQ(list->CountOnState(3), 2);
  EXPECT_EQ(list->CountOnState(0), 1);
  // The record with State 0 is marked as well: SendAll does not look at the state.
  list->SendAll();
  for (size_t i = 0; i < list->Count(); i++) EXPECT_TRUE(list->Items(i)->DataChange);
}

TEST(Channel, NameIsCutTo49CharactersAndEndsWithNul) {
  TChannel c;
  c.SetName(std::string(60, 'n'));
  EXPECT_EQ(c.NameText(), std::string(49, 'n'));
  c.SetName("ab");
  EXPECT_EQ(c.NameText(), "ab");
  // The longer name was there before, so the whole rest of the field must be cleared, not just the
  // one character after "ab".
  for (size_t i = 2; i < kChannelNameSize; i++) EXPECT_EQ(c.Name[i], '\0');
}

}  // namespace
