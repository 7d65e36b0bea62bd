// The device description parser: the constructor of a polling thread's
// device list. It reads the description file with its includes, creates the
// devices through the device factory, gives them their parameters and '>'
// channels, records equates, creates the ADDZAM bus ports and starts the
// script of the [CODE] section. The first error ends the parse; its message
// is left in ErrorText.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/description/bus_port_factory.h"
#include "core/description/device_factory.h"
#include "core/description/device_list.h"
#include "core/support/include_stack.h"
#include "core/support/logger.h"
#include "core/description/script_bindings.h"
#include "core/script_host/script_host.h"
#include "platform/rtl/float_text.h"
#include "platform/rtl/format.h"
#include "platform/rtl/str_utils.h"

namespace {

constexpr int32_t kIncludeDepth = 8;
constexpr size_t kMessageLength = 255;
constexpr size_t kCommentLength = 40;
// Numbers from here up are not passed to the device factory, so such a '#' line fails with "bad
// device name".
constexpr uint16_t kFirstUncreatedNumber = 1000;
// Stays the address of a device outside [HUX], where no bus address is read.
constexpr uint8_t kDirectAddress = 255;

class EDescriptionError : public Exception {
 public:
  using Exception::Exception;
};

// HUX is the section in force at the start; Direct devices get no port and no address; Code turns
// the rest of the input into script text.
enum class TSection { HUX, Direct, Code };

// The port list of a program that installed no bus port factory.
class TNoBusPortList : public IBusPortList {
 public:
  int32_t PortCount() const override { return 0; }
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsQuote(char c) { return c == '\'' || c == '"'; }

// Blanks inside quotes go too, so a quoted parameter value loses its spaces.
std::string RemoveBlanks(const std::string& s) {
  std::string r;
  for (char c : s)
    if (!IsBlank(c)) r.push_back(c);
  return r;
}

// Decimal digits only, at most Max.
bool ParseUnsigned(const std::string& s, uint64_t Max, uint64_t& Value) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so v cannot overflow with the limits used here, which fit in 32
    // bits. Value is left untouched on failure.
    if (v > Max) return false;
  }
  Value = v;
  return true;
}

// The value of an ADDZAM key: the key must open the text or follow a blank,
// and be followed by '=' or ':'; the value runs to the next blank.
std::string ZAMKey(const std::string& Text, const std::string& Key, const std::string& Default) {
  // In "GPORT=5000 PORT=ttyS1" the search for PORT first hits inside GPORT, is refused because a
  // 'G' precedes it, and goes on to the real key, giving ttyS1.
  for (size_t p = Text.find(Key); p != std::string::npos; p = Text.find(Key, p + 1)) {
    size_t after = p + Key.size();
    if ((p == 0 || IsBlank(Text[p - 1])) && after < Text.size() && (Text[after] == '=' || Text[after] == ':')) {
      size_t end = after + 1;
      while (end < Text.size() && !IsBlank(Text[end])) end++;
      return Text.substr(after + 1, end - after - 1);
    }
  }
  return Default;
}

// Names are compared as written, so lower case is refused. Failing a name, a plain number from 1
// to 4 is taken as the enum value, for example "3" for bpmUDPDirect.
bool ZAMModelCode(const std::string& Model, TBusPortModel& Code) {
  if (Model == "ZAMT" || Model == "ZAM-T") {
    Code = bpmSerialPlain;
  } else if (Model == "ZAMM" || Model == "ZAM-M") {
    Code = bpmSerialFramed;
  } else if (Model == "ZAMME" || Model == "ZAM-ME") {
    Code = bpmUDPDirect;
  } else if (Model == "HUX47GW") {
    Code = bpmGateway;
  } else {
    uint64_t n = 0;
    if (!ParseUnsigned(Model, bpmGateway, n) || n < bpmSerialPlain) return false;
    Code = static_cast<TBusPortModel>(n);
  }
  return true;
}

const char* const kScriptLanguages[] = {"PascalScript", "C++Script", "BasicScript"};

// Turns the description text into the devices, channels and ports of one TDeviceList. Run reads
// line by line, HandleLine picks a handler by the first character, and FSection and FCurrent carry
// the context from one line to the next. A handler stops the parse by throwing, and the
// TDeviceList constructor turns the exception into ErrorText.
class TDescriptionParser {
 public:
  TDescriptionParser(TDeviceList& List, const std::string& FileName, TResource* Port, IBusPortFactory* Ports)
      : FList(List), FFileName(FileName), FPort(Port), FPortFactory(Ports ? Ports : GetBusPortFactory()) {}

  void Run();

 private:
  void HandleLine(const std::string& Raw);
  void SectionLine(const std::string& Line);
  void DeviceLine(const std::string& Line, const std::string& Comment);
  void ReadAddress(const std::string& Text, uint8_t& Address, uint8_t& ZAM);
  void Directive(const std::string& Line);
  void Include(const std::string& Value);
  void Mode(const std::string& Value);
  void AddZAM(const std::string& Value);
  void ParameterLine(const std::string& Line);
  Variant ParameterValue(const std::string& Value);
  void ChannelLine(const std::string& Line, const std::string& Comment);
  void EquateLine(const std::string& Line);
  void StartScript();

  int32_t LineNo() const { return FList.IncludeStack->CurrentLine(); }
  std::string FileName() const { return FList.IncludeStack->CurrentFileName(); }
  // "<What> at line N file 'F'"
  [[noreturn]] void Fail(const char* What) const {
    throw EDescriptionError(StrFmt("%s at line %d file '%s'", What, LineNo(), FileName().c_str()));
  }
  [[noreturn]] void FailText(const std::string& Msg) const { throw EDescriptionError(Msg); }
  // Why the file the include stack was given last did not open.
  std::string OpenFailure(const std::string& Name) const {
    const TFileStack& stack = *FList.IncludeStack;
    return stack.Refused ? stack.ErrorText : StrFmt("file '%s' not found", Name.c_str());
  }

  TDeviceList& FList;
  std::string FFileName;
  TResource* FPort;                // borrowed: the thread's bus port
  IBusPortFactory* FPortFactory;   // borrowed; nullptr: no bus ports
  IBusPortList* FPorts = nullptr;  // borrowed: the list owns it

  TSection FSection = TSection::HUX;
  // The device that '=' and '>' lines apply to, borrowed from the list; null until a '#' line
  // succeeds and again after each section line.
  TDataSource* FCurrent = nullptr;
  // Set by the first '#' line and, unlike FCurrent, never cleared; Mode depends on it.
  bool FDeviceSeen = false;
  std::vector<std::string> FScript;
  std::string FLanguage = "PascalScript";
  int32_t FCodeLine = 0;
  std::string FCodeFile;
};

// The order of the set-up matters: the channel list is given the equates, devices take the port
// list as their resource, and all of it must exist before the first line is handled. An exception
// leaves in the list whatever was built so far.
void TDescriptionParser::Run() {
  FList.ErrorText.clear();
  FList.IncludeStack = std::make_unique<TIncludeStack>(kIncludeDepth);
  FList.Equates = std::make_unique<TEQUTable>();
  FList.ChannelList = TChannelList::CreateEmpty(FList.Equates.get());
  std::unique_ptr<IBusPortList> ports;
  // There may be no factory, yet FPorts must not be null, since ReadAddress asks it for its count;
  // hence the empty list as a fallback.
  if (FPortFactory != nullptr) ports = FPortFactory->CreatePortList();
  if (!ports) ports = std::make_unique<TNoBusPortList>();
  FPorts = ports.get();
  FList.PortList = std::move(ports);
  if (!FList.Calc) FList.Calc = std::make_unique<TCalc>();
  FList.Script =
      std::make_unique<TScriptHost>([this](TScript& Script) { RegisterScriptNames(FList, Script); }, &FList.Thread);

  TFileStack& stack = *FList.IncludeStack;
  stack.Push(FFileName);
  if (!stack.ErrorText.empty()) FailText(OpenFailure(FFileName));

  while (!stack.Eof()) {
    std::string raw;
    stack.ReadLn(raw, kNoLineLimit);
    if (!stack.ErrorText.empty()) FailText(stack.ErrorText);
    // Once in the code section no line is examined any more, so "[HUX]" or a line starting with
    // '<' is script text as well, including what follows in a file that included this one. The
    // section therefore has to come last.
    if (FSection == TSection::Code) {
      FScript.push_back(raw);  // script lines are kept whole
      continue;
    }
    if (raw.size() > kTextLineLength) raw.resize(kTextLineLength);
    HandleLine(raw);
  }

  FList.EnableException = false;
  // The host created above is dropped when no script line was collected, even if a [CODE] header
  // was present.
  if (FScript.empty())
    FList.Script.reset();
  else
    StartScript();
  FList.Equates.reset();
  FList.ErrorText.clear();
}

// The first ';' splits off the comment, even when it stands inside quotes. The comment is kept
// because it becomes the device's Comment or the channel's name.
void TDescriptionParser::HandleLine(const std::string& Raw) {
  std::string line = Trim(Raw);
  std::string comment;
  size_t semi = line.find(';');
  if (semi != std::string::npos) {
    comment = Trim(line.substr(semi + 1));
    line = Trim(line.substr(0, semi));
  }
  if (line.empty()) return;
  switch (line[0]) {
    case '#':
      DeviceLine(line, comment);
      return;
    case '<':
      Directive(line);
      return;
    case '>':
      ChannelLine(line, comment);
      return;
    case '[':
      SectionLine(line);
      return;
    default:
      break;
  }
  // The equate marker is tested before '=' so that an equate whose value holds '=' is not taken
  // for a parameter. The marker must be in upper case.
  std::string packed = RemoveBlanks(line);
  if (packed.find("<EQU>") != std::string::npos)
    EquateLine(packed);
  else if (packed.find('=') != std::string::npos)
    ParameterLine(packed);
  else
    Fail("bad format");
}

void TDescriptionParser::SectionLine(const std::string& Line) {
  const std::string upper = UpperCase(Line);
  // Only the start of the line is compared, so text after the bracket is ignored; "[CODE" is
  // matched without its bracket to leave room for a language.
  if (upper.compare(0, 5, "[HUX]") == 0) {
    FSection = TSection::HUX;
  } else if (upper.compare(0, 8, "[DIRECT]") == 0) {
    FSection = TSection::Direct;
  } else if (upper.compare(0, 5, "[CODE") == 0) {
    // "[CODE: c++script]" gives "c++script" after trimming, which matches without regard to case
    // and is stored as "C++Script". Without a colon the language stays PascalScript.
    size_t colon = Line.find(':');
    if (colon != std::string::npos) {
      size_t close = Line.find(']', colon + 1);
      std::string language =
          Trim(Line.substr(colon + 1, close == std::string::npos ? std::string::npos : close - colon - 1));
      bool known = false;
      for (const char* name : kScriptLanguages) {
        if (SameText(language, name)) {
          FLanguage = name;
          known = true;
        }
      }
      if (!known)
        FailText(StrFmt("unknown script language '%s' at line %d file '%s'", language.c_str(), LineNo(),
                        FileName().c_str()));
    }
    FSection = TSection::Code;
    FCodeLine = LineNo();
    FCodeFile = FileName();
  } else {
    Fail("bad section name");
  }
  FCurrent = nullptr;
}

// Reads "#number,MODEL:address". Number and address are checked for duplicates before the device
// is created, and FCurrent is set only once creation has succeeded.
void TDescriptionParser::DeviceLine(const std::string& Line, const std::string& Comment) {
  FDeviceSeen = true;
  std::string s = RemoveBlanks(Line).substr(1);
  FCurrent = nullptr;

  uint16_t number = 0;
  const size_t comma = s.find(',');
  // In one-config mode numbers are handed out: NextNumber moves past those in use, so the first
  // device gets 1, and the next finds 1 taken and gets 2. Anything before a comma is then dropped
  // unread.
  if (FList.IsOneConfig()) {
    while (FindDeviceByNumber(FList, FList.NextNumber) != nullptr) FList.NextNumber++;
    number = FList.NextNumber;
  } else {
    if (comma == std::string::npos) Fail("can't parse ID number");
    uint64_t n = 0;
    if (!ParseUnsigned(s.substr(0, comma), UINT32_MAX, n)) Fail("bad value of ID number");
    // Only the low 16 bits count, so 65541 becomes 5; the duplicate test works on this shortened
    // number.
    number = static_cast<uint16_t>(n & 0xFFFF);
    if (FindDeviceByNumber(FList, number) != nullptr) Fail("duplicated ID number");
  }
  if (comma != std::string::npos) s.erase(0, comma + 1);

  const bool hux = FSection == TSection::HUX;
  const size_t colon = s.find(':');
  std::string model;
  uint8_t address = kDirectAddress;
  uint8_t zam = 0;
  if (colon == std::string::npos) {
    if (hux) Fail("address not present");
    model = s;  // compared as written
  } else {
    model = UpperCase(s.substr(0, colon));
    // Outside [HUX] the text after the colon is ignored, and address 255 and port 0 stay.
    if (hux) ReadAddress(s.substr(colon + 1), address, zam);
  }
  if (hux && FList.FindByAddress(address, number, zam) != nullptr) Fail("duplicated address");

  std::unique_ptr<TDataSource> device;
  if (number < kFirstUncreatedNumber) device = DeviceFactory().Create(model, hux ? FPort : nullptr, address, number);
  if (!device)
    FailText(StrFmt("bad device name '%s' at line %d file '%s'", model.c_str(), LineNo(), FileName().c_str()));

  device->ZAMNumber = zam;
  device->SetResource(FList.PortList.get());
  device->Comment = Comment.substr(0, kCommentLength);
  device->DescriptionFile = FileName();
  device->DescriptionLine = LineNo();
  device->Owner = &FList;
  // Taken before the move below, which leaves device empty; from then on the list owns the object.
  FCurrent = device.get();
  FList.Add(std::move(device));
}

// n, or z[n]: bus address n on extra port z (0: the thread's own port).
void TDescriptionParser::ReadAddress(const std::string& Text, uint8_t& Address, uint8_t& ZAM) {
  // "2[17]" splits into port 2 and address 17; a plain "17" means port 0 and address 17.
  std::string n = Text;
  std::string z = "0";
  size_t open = Text.find('[');
  if (open != std::string::npos) {
    if (Text.back() != ']') Fail("bad value of address");
    z = Text.substr(0, open);
    n = Text.substr(open + 1, Text.size() - open - 2);
  }
  uint64_t a = 0, b = 0;
  if (!ParseUnsigned(n, 255, a) || !ParseUnsigned(z, 255, b)) Fail("bad value of address");
  // Ports count from 1 in ADDZAM order, so the number may equal the count, and 0 passes even with
  // no ports. An ADDZAM line must therefore come before the device that names its port.
  if (static_cast<int32_t>(b) > FPorts->PortCount())
    FailText(StrFmt("reference on not defined ZAM with number %d in a line %d file '%s'", static_cast<int>(b), LineNo(),
                    FileName().c_str()));
  Address = static_cast<uint8_t>(a);
  ZAM = static_cast<uint8_t>(b);
}

// Takes "<NAME value>" apart at the first space; text behind the '>' is ignored. The name is
// upper-cased but the value keeps its case, which matters for file names.
void TDescriptionParser::Directive(const std::string& Line) {
  const size_t close = Line.find('>');
  if (close == std::string::npos) Fail("bad <...>");
  const std::string body = Line.substr(1, close - 1);
  const size_t space = body.find(' ');
  const std::string name = UpperCase(body.substr(0, space));
  const std::string value = space == std::string::npos ? std::string() : Trim(body.substr(space + 1));
  if (name == "INCLUDE")
    Include(value);
  else if (name == "MODE")
    Mode(value);
  else if (name == "ADDZAM")
    AddZAM(value);
  else
    Fail("bad definition");
}

// Pushing the file is enough: the loop in Run reads on from the stack, so the included lines are
// handled with the current section and device still in force.
void TDescriptionParser::Include(const std::string& Value) {
  if (Value.empty()) Fail("bad definition");
  std::string name = Value;
  if (name.find('/') == std::string::npos) {
    // A bare name lives beside the top-level description file.
    size_t slash = FFileName.rfind('/');
    // With "/etc/a/dev.ini" as the top file, "pumps.ini" becomes "/etc/a/pumps.ini", even when the
    // INCLUDE stands in a nested file.
    if (slash != std::string::npos) name = FFileName.substr(0, slash + 1) + name;
  }
  TFileStack& stack = *FList.IncludeStack;
  stack.Push(name);
  if (stack.ErrorText.empty()) return;
  // All files open (a file that includes itself ends here too): the stack's
  // own text; every failure is named at the INCLUDE line.
  Fail((stack.Count() >= stack.MaxDepth ? stack.ErrorText : OpenFailure(name)).c_str());
}

// The mode decides how DeviceLine numbers devices, so it cannot change once a '#' line has been
// seen. It replaces the mode passed to the constructor.
void TDescriptionParser::Mode(const std::string& Value) {
  if (FDeviceSeen) Fail("bad MODE using");
  const std::string mode = UpperCase(Value);
  if (mode == "ONECONFIG")
    FList.NumberingMode = 0;
  else if (mode == "DUALCONFIG")
    FList.NumberingMode = 1;
  else
    Fail("bad definition");
}

void TDescriptionParser::AddZAM(const std::string& Value) {
  if (FSection != TSection::HUX)
    FailText(
        StrFmt("descriptions ADDZAM should be in section [HUX] (line %d file '%s')", LineNo(), FileName().c_str()));
  if (FCurrent != nullptr)
    FailText(StrFmt("descriptions ADDZAM should be before the description of devices (line %d file '%s')", LineNo(),
                    FileName().c_str()));
  // "MODEL=ZAMM PORT=/dev/ttyS1" gives model ZAMM and that port. Keys left out take their
  // defaults, and the empty default of MODEL is refused below.
  const std::string model = ZAMKey(Value, "MODEL", "");
  TBusPortSettings settings;
  settings.Port = ZAMKey(Value, "PORT", "");
  settings.GatewayIP = ZAMKey(Value, "GIP", "127.0.0.1");
  // A GPORT that is no number also falls back to 4000, without an error.
  settings.GatewayPort = StrToIntDef(ZAMKey(Value, "GPORT", "4000"), 4000);
  // SLOW is accepted and has no effect on the port.
  if (!ZAMModelCode(model, settings.Model)) Fail("unknown model ZAM in the description ADDZAM");

  Log(LOG_INFO, StrFmt("try create addzam: MODEL=%s PORT=%s GIP=%s GPORT=%d", model.c_str(), settings.Port.c_str(),
                       settings.GatewayIP.c_str(), settings.GatewayPort));
  std::string error =
      FPortFactory != nullptr ? FPortFactory->AddPort(*FPorts, settings) : "bus ports are not available";
  if (!error.empty())
    FailText(StrFmt("error at creation ZAM:%s, description in a line %d file '%s'", error.c_str(), LineNo(),
                    FileName().c_str()));
}

void TDescriptionParser::ParameterLine(const std::string& Line) {
  if (FCurrent == nullptr) Fail("found parameter specification without device");
  // Split at the first '=', so further ones belong to the value.
  const size_t eq = Line.find('=');
  const std::string name = UpperCase(Line.substr(0, eq));
  FCurrent->AddParameter(name, ParameterValue(Line.substr(eq + 1)), LineNo(), FileName());
}

// The form of the text decides the type: quoted text gives a string, hexadecimal and high[low]
// pairs give a 32-bit unsigned number, and the rest must read as a decimal and gives a double.
Variant TDescriptionParser::ParameterValue(const std::string& Value) {
  if (!Value.empty() && IsQuote(Value.front())) {
    // The two quotes need not be of the same kind, and a lone quote counts as its own closing one
    // and gives an empty text.
    if (!IsQuote(Value.back())) Fail("bad parameter");
    return Variant(Value.size() >= 2 ? Value.substr(1, Value.size() - 2) : std::string());
  }
  // "$1F", "1FH" and "1Fh" all give 31. The digits themselves must be in upper case, and "$" alone
  // gives 0.
  if (!Value.empty() && (Value.front() == '$' || Value.back() == 'H' || Value.back() == 'h')) {
    std::string digits = Value;
    if (digits.front() == '$') digits.erase(0, 1);
    if (!digits.empty() && (digits.back() == 'H' || digits.back() == 'h')) digits.pop_back();
    uint32_t v = 0;
    for (char c : digits) {
      uint32_t d;
      if (c >= '0' && c <= '9')
        d = static_cast<uint32_t>(c - '0');
      else if (c >= 'A' && c <= 'F')
        d = static_cast<uint32_t>(c - 'A' + 10);
      else
        Fail("bad number format");
      v = v * 16 + d;  // modulo 2^32
    }
    return Variant(v);
  }
  const size_t open = Value.find('[');
  if (open != std::string::npos) {
    const size_t close = Value.find(']', open + 1);
    uint64_t b = 0, a = 0;
    if (!ParseUnsigned(Value.substr(0, open), UINT16_MAX, b) ||
        !ParseUnsigned(Value.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1),
                       UINT32_MAX, a))
      Fail("bad number format");
    // "3[5]" gives 3 * 65536 + 5 = 196613. A low part beyond 16 bits carries into the high part,
    // and the sum is kept modulo 2^32.
    return Variant(static_cast<uint32_t>(b * 65536 + a));
  }
  double v = 0;
  int code = 0;
  Val(Value, v, code);
  if (Value.empty() || code != 0) Fail("bad number format");
  return Variant(v);
}

void TDescriptionParser::ChannelLine(const std::string& Line, const std::string& Comment) {
  if (FCurrent == nullptr) Fail("found channel specification without device");
  TChannelList& channels = *FList.ChannelList;
  // Upper case lets the fields match equate names, which EquateLine stores in upper case too.
  TChannel* channel = channels.AddChannelLine(UpperCase(RemoveBlanks(Line)));
  // The error code is tested before the pointer, so that the list's own message is used when there
  // is one.
  if (channels.ErrorCode != cleNone) Fail(channels.ErrorText().c_str());
  if (channel == nullptr) Fail("unknown error");
  channel->Owner = FCurrent;
  channel->SetName(Comment);
  channel->DeviceNumber = kNoDeviceNumber;
  // Appending keeps the device's channels in the order of the file.
  FCurrent->Channels.push_back(channel);
}

void TDescriptionParser::EquateLine(const std::string& Line) {
  const std::string upper = UpperCase(Line);
  const size_t p = upper.find("<EQU>");
  // "LIMIT<EQU>20" gives the name LIMIT and the value 20; the 5 skips the marker itself. Both
  // sides are upper-cased because Resolve compares exactly.
  FList.Equates->Add(upper.substr(0, p), upper.substr(p + 5));
}

// Called after the last line, when the devices and channels have been read. An exception from
// Start is rewrapped, so a script that fails to start fails the whole load.
void TDescriptionParser::StartScript() {
  FList.Script->SetText(FScript, FLanguage, FCodeLine, FCodeFile);
  try {
    FList.Script->Start();
  } catch (const std::exception& e) {
    FailText(std::string("script error: ") + e.what());
  }
}

}  // namespace

// A failed parse does not throw: the caller must check ErrorText, which is empty on success.
// Devices read before the error stay in the list.
TDeviceList::TDeviceList(const std::string& FileName, TResource* Port, bool OneConfig, IBusPortFactory* Ports)
    : TDeviceList() {
  NumberingMode = OneConfig ? 0 : 1;
  NextNumber = 1;
  try {
    TDescriptionParser(*this, FileName, Port, Ports).Run();
  } catch (const std::exception& e) {
    ErrorText = std::string(e.what()).substr(0, kMessageLength);
  } catch (...) {
    ErrorText = "unknown error";
  }
  // The stack stays with the list, empty: its files are closed now.
  if (IncludeStack) IncludeStack->Clear();
}
