// What the line's status page (dout.xml) tells, parsed for process tests:
// its devices in file order with their channels' states and values, and the
// bus port's counters from the box device's exchange table.
#pragma once

#include <array>
#include <pugixml.hpp>
#include <string>
#include <vector>

inline const char* const CounterNames[11] = {
    "Ok",         "ZAM not answer", "Device not answer", "Wrong CRC",    "Error frame", "Invalid request",
    "Invalid ID", "Send error",     "Host not found",    "Wrong answer", "Later answer"};

struct TChannelView {
  std::string Addr;  // a1.a2.a3.a4
  int State = -1;
  std::string Val;
};

struct TDeviceView {
  std::string Type;
  int State = -1;
  std::vector<TChannelView> Channels;
};

// What the status page tells of the line: its devices in file order and the
// bus port's counters from the box device's exchange table.
struct TLineView {
  std::string Now;
  std::vector<TDeviceView> Devices;
  std::array<long, 11> Counters{};
  bool HasCounters = false;

  const TDeviceView* Find(const std::string& Type) const {
    for (const auto& d : Devices)
      if (d.Type == Type) return &d;
    return nullptr;
  }
  const TChannelView* Channel(const std::string& Addr) const {
    for (const auto& d : Devices)
      for (const auto& c : d.Channels)
        if (c.Addr == Addr) return &c;
    return nullptr;
  }
};

inline TLineView ParseLine(const std::string& Page) {
  TLineView v;
  pugi::xml_document doc;
  if (!doc.load_buffer(Page.data(), Page.size())) return v;
  pugi::xml_node root = doc.child("dout");
  v.Now = root.child_value("now");
  for (pugi::xml_node d : root.child("devices").children("device")) {
    TDeviceView dv;
    dv.Type = d.attribute("type").value();
    dv.State = d.attribute("state").as_int(-1);
    for (pugi::xml_node c : d.children("cs")) {
      TChannelView cv;
      cv.Addr = std::string(c.attribute("a1").value()) + "." + c.attribute("a2").value() + "." +
                c.attribute("a3").value() + "." + c.attribute("a4").value();
      cv.State = c.attribute("state").as_int(-1);
      cv.Val = c.attribute("val").value();
      dv.Channels.push_back(cv);
    }
    for (pugi::xml_node t : d.child("sdevices").children("sdevice")) {
      int i = 0;
      for (pugi::xml_node row : t.children("row")) {
        pugi::xml_node name = row.child("value");
        if (i < 11 && std::string(name.child_value()) == CounterNames[i]) {
          v.Counters[static_cast<size_t>(i)] = std::stol(name.next_sibling("value").child_value());
          v.HasCounters = ++i == 11;
        }
      }
    }
    v.Devices.push_back(dv);
  }
  return v;
}
