// Building status documents with pugixml. Texts are Windows-1251 bytes and
// pass through unchanged; control bytes become "?" and tab, line feed and
// carriage return become character references, so a text from a device can
// neither break the document nor reach a terminal as a control sequence.
#pragma once

#include <cstdint>
#include <pugixml.hpp>
#include <string>

#include "platform/rtl/clock.h"

// A text as it may stand in a status file: control bytes other than tab,
// line feed and carriage return become "?".
std::string StatusSafeText(const std::string& S);

// T as "dd-mm-yyyy hh:nn:ss", the time a status document and the console views show.
std::string StatusTimeText(TDateTime T);

class TStatusXml {
 public:
  // A document with the prolog version "1.0", encoding "WINDOWS-1251" and the
  // root element Root with the attribute dnr.
  TStatusXml(const char* Root, const char* Dnr);
  pugi::xml_node Root() const { return FRoot; }

  // Appends an attribute with a text.
  static void AddAttr(pugi::xml_node Node, const char* Name, const std::string& Value);
  // Appends an attribute with an integer in decimal.
  static void AddAttr(pugi::xml_node Node, const char* Name, int64_t Value);
  // Appends a child element whose content is Text; returns it.
  static pugi::xml_node AddText(pugi::xml_node Parent, const char* Name, const std::string& Text);
  // "-1" for true, "0" for false.
  static const char* BoolText(bool B) { return B ? "-1" : "0"; }

  // The document's bytes: one element per line, ending with a line feed.
  std::string Save() const;

 private:
  pugi::xml_document FDoc;
  pugi::xml_node FRoot;
};
