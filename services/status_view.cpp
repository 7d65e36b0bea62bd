/*
 * Builds a text view of one status file and writes it once, or again and again until input
 * arrives. ShowStatus loops over StatusView, which checks the daemon and the index, copies the
 * file under its semaphore and formats the copy afterwards. XmlView parses the copy and passes the
 * root element to the formatter for the mode, which appends to one output string. Exceptions on
 * the way become a line of text in the view, so a failed read does not end the redraw loop.
 */
#include "services/status_view.h"

#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pugixml.hpp>

#include "core/support/pid_file.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/exception.h"
#include "services/status_xml.h"

// ---------------------------------------------------------------- helpers

std::string MonitorHeader(bool OneShot) {
  if (OneShot) return "";
  // ESC[H moves the cursor home and ESC[2J clears the screen, so each redraw replaces the previous
  // view instead of scrolling it.
  return "\x1b[H\x1b[2JPress ENTER for break. Current date and time:" + StatusTimeText(Now()) + "\n\n";
}

std::string PadRight(const std::string& Text, size_t Width) {
  // This return also protects the subtraction below: sizes are unsigned, so a longer text would
  // wrap to a huge count. "Temp off" (8) padded to 13 gets 5 blanks.
  if (Text.size() >= Width) return Text;
  return Text + std::string(Width - Text.size(), ' ');
}

const char* BoolText(bool B) { return B ? "TRUE" : "FALSE"; }

const char* DeviceStateName(int State) {
  switch (State) {
    case 0: return "Ok";
    case 1: return "Temp off";
    case 2: return "Off";
    case 3: return "Error";
    case 4: return "Failure";
    case 5: return "Wrong";
    case 6: return "Not connected";
    // The views pass -1 for an absent state attribute, which ends up here.
    default: return "Unknown";
  }
}

bool WaitKey(int Ms) {
  fd_set set;
  FD_ZERO(&set);
  // Descriptor 0 is standard input; select takes the highest descriptor plus one, hence the 1
  // below.
  FD_SET(0, &set);
  struct timeval tv;
  tv.tv_sec = Ms / 1000;
  // 2500 ms becomes 2 s and 500000 us; the microseconds must stay below one million.
  tv.tv_usec = (Ms % 1000) * 1000;
  // A timeout (0) and an error (-1) both count as no input. End of file makes the descriptor
  // readable, so it counts as input.
  return select(1, &set, nullptr, nullptr, &tv) > 0;
}

void TStdConsole::Write(const std::string& Text) {
  std::fwrite(Text.data(), 1, Text.size(), stdout);
  // Flushed at once because stdout may be buffered and the caller goes on to wait for a key.
  std::fflush(stdout);
}

// The :: selects the free function; without it the method would call itself without end.
bool TStdConsole::WaitKey(int Ms) { return ::WaitKey(Ms); }

namespace {

// A boolean attribute as the files write it ("-1" true, "0" false); Default
// when it is absent or not a boolean.
bool AttrBool(pugi::xml_attribute A, bool Default) {
  if (!A) return Default;
  const char* s = A.value();
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  // Accepted as a number only when strtol used the whole text: "12x" falls through to the words
  // and ends at Default, as does an empty text.
  if (end != s && *end == '\0' && errno == 0) return v != 0;
  if (strcasecmp(s, "true") == 0) return true;
  if (strcasecmp(s, "false") == 0) return false;
  return Default;
}

std::string ChildText(pugi::xml_node Parent, const char* Name) {
  pugi::xml_node n = Parent.child(Name);
  // Only a missing element gives "n/a"; one that is present but empty gives an empty text.
  return n ? std::string(n.child_value()) : std::string("n/a");
}

std::string Attr(pugi::xml_node N, const char* Name) { return N.attribute(Name).value(); }

std::string AttrInt(pugi::xml_node N, const char* Name) { return std::to_string(N.attribute(Name).as_int(-1)); }

void DevicesView(pugi::xml_node Root, std::string& Out) {
  Out += "Statistics:\n";
  Out += " Total device[s]:" + ChildText(Root, "total") + "\n";
  Out += " Error device[s]:" + ChildText(Root, "error") + "\n";
  Out += " Duration of cycle:" + ChildText(Root, "duration") + " sec\n";
  // The presence of the element alone says that the database is used; the counters are its
  // attributes and the last message is its text.
  if (pugi::xml_node a = Root.child("archive"))
    Out += "Archives database requests:" + AttrInt(a, "req") + ", errors:" + AttrInt(a, "err") +
           ", last message:" + a.child_value() + "\n";
  else
    Out += "Archives database not used\n";
  if (pugi::xml_node a = Root.child("access"))
    Out += "Access database requests:" + AttrInt(a, "req") + ", errors:" + AttrInt(a, "err") + "\n";
  else
    Out += "Access database not used\n";
  Out += "Type   Address              Protocol Ver   State         Quality Vcc   Errors  Add info\n";
  Out += "------ -------------------- -------- ----- ------------- ------- ----- ------- --------\n";
  for (pugi::xml_node d : Root.child("devices").children("device")) {
    pugi::xml_attribute vcc = d.attribute("vcc");
    // The widths must match the heading above: 79 columns of text and 8 separating blanks make the
    // 87 dashes of the closing line.
    Out += PadRight(Attr(d, "type"), 6) + " " + PadRight(Attr(d, "addr"), 20) + " " + PadRight(Attr(d, "proto"), 8) +
           " " + PadRight(Attr(d, "ver"), 5) + " " + PadRight(DeviceStateName(d.attribute("state").as_int(-1)), 13) +
           " " + PadRight(Attr(d, "qual"), 7) + " " + PadRight(vcc ? vcc.value() : "n/a", 5) + " " +
           PadRight(Attr(d, "errc"), 7) + " " + PadRight(Attr(d, "info"), 8) + "\n";
  }
  Out += std::string(87, '-') + "\n";
}

void ChannelsView(pugi::xml_node Root, std::string& Out) {
  Out += "Address        State         Data             Send counter Exp Comment\n";
  Out += "-------------- ------------- ---------------- ------------ --- -------------\n";
  for (pugi::xml_node d : Root.child("devices").children("device")) {
    for (pugi::xml_node c : d.children("cs")) {
      pugi::xml_attribute val = c.attribute("val");
      std::string addr = Attr(c, "a1") + "." + Attr(c, "a2") + "." + Attr(c, "a3") + "." + Attr(c, "a4");
      // Here each width includes the separating blank, so the 14-column address is padded to 15. A
      // longer address shifts the rest of its row.
      Out += PadRight(addr, 15) + PadRight(DeviceStateName(c.attribute("state").as_int(-1)), 14) +
             PadRight(val ? val.value() : "no data", 17) + PadRight(Attr(c, "sc"), 13) + PadRight(Attr(c, "exp"), 4) +
             Attr(c, "rem") + "\n";
    }
  }
}

void LinkView(pugi::xml_node Root, std::string& Out) {
  if (pugi::xml_node c = Root.child("connect")) {
    pugi::xml_attribute dur = c.attribute("duration");
    Out += "Connection:\n";
    Out += std::string(" Connect       : ") + BoolText(AttrBool(c.attribute("conn"), false)) + "\n";
    Out += std::string(" Logged in     : ") + BoolText(AttrBool(c.attribute("logged"), false)) + "\n";
    Out += std::string(" Conn.duration : ") + (dur ? dur.value() : "-") + "\n";
  }
  if (pugi::xml_node s = Root.child("stat")) {
    Out += "Statistics:\n";
    Out += " Lost packets  : " + AttrInt(s, "lost") + "\n";
    Out += " Check connect : " + AttrInt(s, "check") + "\n";
    Out += " Bytes send    : " + AttrInt(s, "send") + "\n";
    Out += " Bytes recv    : " + AttrInt(s, "recv") + "\n";
    Out += " Error count   : " + AttrInt(s, "error") + "\n";
  }
}

// The file's lines, each ended by a line feed.
std::string RawLines(const std::string& Data) {
  std::string out(Data);
  // An empty file stays empty and does not become a blank line.
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

void XmlView(const std::string& Data, int Mode, std::string& Out) {
  pugi::xml_document doc;
  // With UTF-8 named as the encoding pugixml converts nothing, so Windows-1251 bytes reach the
  // output as they stand in the file.
  pugi::xml_parse_result r = doc.load_buffer(Data.data(), Data.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!r) throw Exception(r.description());
  pugi::xml_node root = doc.document_element();
  // A root without a readable dnr counts as not ready, so the tables are built only after an
  // explicit false.
  if (AttrBool(root.attribute("dnr"), true)) {
    Out += "data not ready, please wait...\n";
    return;
  }
  switch (Mode) {
    case ViewDevices: DevicesView(root, Out); break;
    case ViewChannels: ChannelsView(root, Out); break;
    case ViewLink: LinkView(root, Out); break;
    default: break;
  }
}

}  // namespace

std::string StatusView(const std::string& FileName, int Mode, bool OneShot, int Index, int WaitMs) {
  try {
    // First, as the status command does, whether a daemon runs: one that
    // was killed leaves its semaphore set and its last files behind.
    if (!DaemonRunning()) return MonitorHeader(OneShot) + "kelva not running...\n";
    int id = OpenSemaphores();
    int count = id < 0 ? -1 : SemaphoreCount(id);
    if (count < 0) return MonitorHeader(OneShot) + "kelva not running...\n";
    // A line beyond the running configuration has no file of its own: an
    // existing one is left over from an older configuration.
    if (Index < 0 || Index >= count) return MonitorHeader(OneShot) + "thread not running...\n";
    // The file is copied under the semaphore and printed after releasing it,
    // so a slow or paused terminal never holds up the daemon or other readers.
    std::string data;
    bool found;
    {
      TStatusReadLock hold(id, Index, WaitMs);
      found = ReadWholeFile(FileName, data);
    }
    if (!found) return MonitorHeader(OneShot) + "thread not running...\n";
    // Raw mode returns the file without the header, so no screen clearing is mixed into it.
    if (Mode == ViewRaw) return RawLines(data);
    std::string out = MonitorHeader(OneShot);
    try {
      XmlView(data, Mode, out);
    } catch (const std::exception& e) {
      // Caught here and not below, to keep the header and whatever the formatter had already
      // appended.
      out += std::string("ERROR:") + e.what() + "\n";
    }
    return out;
  } catch (const std::exception& e) {
    return MonitorHeader(OneShot) + e.what() + "\n";
  }
}

void ShowStatus(const std::string& FileName, int Mode, bool OneShot, int Index, TStatusConsole& Console, int WaitMs) {
  if (!OneShot) Console.Write("preparing data...\n");
  for (;;) {
    Console.Write(StatusView(FileName, Mode, OneShot, Index, WaitMs));
    // The wait follows the drawing, so at least one view is shown even when input is already
    // waiting.
    if (OneShot || Console.WaitKey(2000)) return;
  }
}

void ShowStatus(const std::string& FileName, int Mode, bool OneShot, int Index) {
  TStdConsole console;
  ShowStatus(FileName, Mode, OneShot, Index, console);
}
