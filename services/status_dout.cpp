#include "services/status_dout.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/channels/channel.h"
#include "core/device/data_source.h"
#include "core/channels/device_types.h"
#include "core/support/number_helpers.h"
#include "platform/rtl/format.h"
#include "services/status_xml.h"

// ---------------------------------------------------------------- texts

std::string CharsToShortStr(const char* Chars, size_t Max) {
  size_t n = 0;
  while (n < Max && Chars[n] != '\0') ++n;
  return std::string(Chars, n);
}

std::string LiftStateText(uint8_t N) {
  static const char* const Names[14] = {":no data",  ":call",      ":STOP",    ":stop BZL", ":fail sig",
                                        ":moving",   ":open door", ":ok",      ":off",      ":not ans",
                                        ":lift off", ":idle",      ":call MP", ":HEQ"};
  std::string s = std::to_string(N);
  if (N > 27) return s + ":???";
  s += Names[N <= 13 ? N : N - 14];
  if (N > 13) s += "+P";
  return s;
}

std::string ValueText(uint16_t DType, const uint8_t* Value) {
  switch (DType) {
    case 1:
    case 2:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
    case 16:
    case 18:
    case 20:
    case 22:
    case 25:
    case 26: return std::to_string(Value[0]);
    case 4: {
      int16_t v;
      std::memcpy(&v, Value, 2);
      return std::to_string(v);
    }
    case 5: {
      int32_t v;
      std::memcpy(&v, Value, 4);
      return std::to_string(v);
    }
    case 6: {
      float v;
      std::memcpy(&v, Value, 4);
      return StrFmt("%.3f", static_cast<double>(v));
    }
    case 9: {
      double v;
      std::memcpy(&v, Value, 8);
      return StrFmt("%.3f", v);
    }
    case 7: return CharsToShortStr(reinterpret_cast<const char*>(Value), 16);
    case 10: return std::to_string(static_cast<int8_t>(Value[0]));
    case 24: return LiftStateText(Value[0]);
    default: return "unprintable data";
  }
}

// ---------------------------------------------------------------- document

namespace {

// "Список подустройств" in Windows-1251.
const char* const SubDeviceListCaption = "\xd1\xef\xe8\xf1\xee\xea \xef\xee\xe4\xf3\xf1\xf2\xf0\xee\xe9\xf1\xf2\xe2";

void AddDatabase(pugi::xml_node Root, const char* Name, const TDatabaseStatus& Db, bool WithText) {
  pugi::xml_node n =
      WithText ? TStatusXml::AddText(Root, Name, Db.LastError.empty() ? "Ok" : Db.LastError) : Root.append_child(Name);
  TStatusXml::AddAttr(n, "req", Db.Requests);
  TStatusXml::AddAttr(n, "err", Db.Requests - Db.Successes);
}

void AddChannel(pugi::xml_node Device, const TChannel& C) {
  pugi::xml_node n = Device.append_child("cs");
  TStatusXml::AddAttr(n, "a1", C.A1);
  TStatusXml::AddAttr(n, "a2", C.A2);
  TStatusXml::AddAttr(n, "a3", C.A3);
  TStatusXml::AddAttr(n, "a4", C.A4);
  TStatusXml::AddAttr(n, "state", C.State);
  TStatusXml::AddAttr(n, "type", C.DType);
  TStatusXml::AddAttr(n, "sc", C.SendCount);
  if (!C.Expression.empty()) TStatusXml::AddAttr(n, "exp", TStatusXml::BoolText(C.ExpressionOk));
  TStatusXml::AddAttr(n, "rem", CharsToShortStr(C.Name, kChannelNameSize - 1));
  if (C.State == 0) TStatusXml::AddAttr(n, "val", ValueText(C.DType, C.Value));
}

void AddSubDevices(pugi::xml_node Device, TDataSource& D) {
  pugi::xml_node sd = Device.append_child("sdevices");
  if (!D.SubDeviceHeadings.empty()) {
    pugi::xml_node t = sd.append_child("sdevice");
    TStatusXml::AddAttr(t, "descr", SubDeviceListCaption);
    for (const std::string& h : D.SubDeviceHeadings) TStatusXml::AddText(t, "head", h);
    for (const auto& sub : D.SubDevices) {
      pugi::xml_node row = t.append_child("row");
      for (size_t c = 0; c < D.SubDeviceHeadings.size(); ++c)
        TStatusXml::AddText(row, "value", sub->GetColumnText(static_cast<int32_t>(c)));
    }
  }
  for (int32_t table = 0;; ++table) {
    int32_t cols = 0, rows = 0;
    std::string caption;
    D.GetSubTableInfo(table, cols, rows, caption);
    if (rows < 1 || cols < 1) break;
    pugi::xml_node t = sd.append_child("sdevice");
    TStatusXml::AddAttr(t, "descr", caption);
    for (int32_t c = 0; c < cols; ++c) TStatusXml::AddText(t, "head", D.GetSubTableCell(table, c, 0));
    for (int32_t r = 1; r < rows; ++r) {
      pugi::xml_node row = t.append_child("row");
      for (int32_t c = 0; c < cols; ++c) TStatusXml::AddText(row, "value", D.GetSubTableCell(table, c, r));
    }
  }
}

void AddDevice(pugi::xml_node Devices, TDataSource& D) {
  pugi::xml_node n = Devices.append_child("device");
  TStatusXml::AddAttr(n, "type", D.DeviceID);
  TStatusXml::AddAttr(n, "addr", D.GetAddressText());
  TStatusXml::AddAttr(n, "proto", D.ProtocolID);
  TStatusXml::AddAttr(n, "ver", D.HUXVersion);
  TStatusXml::AddAttr(n, "state", D.State);
  TStatusXml::AddAttr(n, "qual", D.GetQuality(0));
  if (D.HUXVcc > 0) TStatusXml::AddAttr(n, "vcc", FloatToShortStr(D.HUXVcc / 100.0));
  TStatusXml::AddAttr(n, "errc", D.GetErrorCount());
  TStatusXml::AddAttr(n, "info", D.GetInformText());
  for (TChannel* c : D.Channels)
    if (c) AddChannel(n, *c);
  AddSubDevices(n, D);
}

}  // namespace

std::string BuildDOutDocument(const TDeviceVector& Devices, const TLineStatus& Line, bool First, TDateTime T,
                              uint8_t Counter) {
  TStatusXml x("dout", First ? "-1" : "0");
  if (First) return x.Save();
  pugi::xml_node root = x.Root();
  int errors = 0;
  for (const auto& d : Devices)
    if (d && d->State == stError) ++errors;
  char duration[64];
  std::snprintf(duration, sizeof duration, "%.2f", Line.PassDuration * 86400.0);
  TStatusXml::AddText(root, "now", StatusTimeText(T));
  TStatusXml::AddText(root, "state", std::to_string(Counter % 4));
  TStatusXml::AddText(root, "total", std::to_string(Devices.size()));
  TStatusXml::AddText(root, "error", std::to_string(errors));
  TStatusXml::AddText(root, "duration", duration);
  if (Line.Archive) AddDatabase(root, "archive", *Line.Archive, true);
  if (Line.Access) AddDatabase(root, "access", *Line.Access, false);
  pugi::xml_node devices = root.append_child("devices");
  for (const auto& d : Devices)
    if (d) AddDevice(devices, *d);
  return x.Save();
}

namespace {

// The document of a line of thousands of channels takes some MB while it is
// built and written. Lines that end a pass together (all of them at the
// start, each with its first values) would hold all of theirs at once, so
// the lines build and write their documents one at a time. The first file
// (no data yet) is a few bytes and never waits.
std::mutex DOutBuildLock;

}  // namespace

bool WriteDOut(TStatusFileState& State, bool HasLineCount, int Index, bool First, const TDeviceVector& Devices,
               const TLineStatus& Line) {
  // Taken only when a document with the devices is due; held until it is written.
  std::unique_lock<std::mutex> building(DOutBuildLock, std::defer_lock);
  const bool written = RewriteStatusFile(State, DOutFileName(HasLineCount ? Index : 0), Index, "dout",
                                         [&](TDateTime T, uint8_t Counter) {
                                           if (!First) building.lock();
                                           return BuildDOutDocument(Devices, Line, First, T, Counter);
                                         });
  // The file that says "no data yet" counts as never written: the first pass
  // in which a device exchanged replaces it whether a reader came or not,
  // else a line whose next exchange is a whole PERIOD away would show no
  // data until then.
  if (written && First) State.AccessTime = 0;
  return written;
}

namespace {

// What a line's database shows: its counts when it can tell them.
std::optional<TDatabaseStatus> DatabaseOf(const TResource* Db) {
  if (!Db) return std::nullopt;
  if (auto* s = dynamic_cast<const IDatabaseStatusSource*>(Db)) return s->DatabaseStatus();
  return TDatabaseStatus{};
}

// The channels of the line that have a value (a channel never loses it).
size_t ReadyChannels(const TDeviceVector& Devices) {
  size_t n = 0;
  for (const auto& d : Devices)
    if (d)
      for (const TChannel* c : d->Channels) n += c != nullptr && c->DataReady;
  return n;
}

}  // namespace

bool TDOutWriter::WriteDOut(const TKelvaThread& Thread, bool First) {
  if (!Thread.DeviceList) return false;
  const TKelvaDeviceList& list = *Thread.DeviceList;
  TLineStatus line;
  line.PassDuration = Thread.PassDuration;
  line.Archive = DatabaseOf(list.ArchiveDB.get());
  line.Access = DatabaseOf(list.AccessDB.get());
  const size_t ready = First ? 0 : ReadyChannels(list.Devices);
  if (ready > FReadyChannels) FState.AccessTime = 0;  // due: first values to show
  if (!::WriteDOut(FState, FHasLineCount, Thread.Index, First, list.Devices, line)) return false;
  FReadyChannels = ready;
  return true;
}
