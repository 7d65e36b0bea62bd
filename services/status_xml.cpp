#include "services/status_xml.h"

#include "core/support/time_helpers.h"

namespace {

struct TStringWriter : pugi::xml_writer {
  std::string Data;
  void write(const void* data, size_t size) override { Data.append(static_cast<const char*>(data), size); }
};

}  // namespace

std::string StatusSafeText(const std::string& S) {
  std::string r(S);
  for (char& c : r) {
    unsigned char b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F) c = '?';
  }
  return r;
}

std::string StatusTimeText(TDateTime T) { return DateTimeText(T); }

TStatusXml::TStatusXml(const char* Root, const char* Dnr) {
  pugi::xml_node decl = FDoc.append_child(pugi::node_declaration);
  decl.append_attribute("version").set_value("1.0");
  decl.append_attribute("encoding").set_value("WINDOWS-1251");
  FRoot = FDoc.append_child(Root);
  FRoot.append_attribute("dnr").set_value(Dnr);
}

void TStatusXml::AddAttr(pugi::xml_node Node, const char* Name, const std::string& Value) {
  Node.append_attribute(Name).set_value(StatusSafeText(Value).c_str());
}

void TStatusXml::AddAttr(pugi::xml_node Node, const char* Name, int64_t Value) {
  Node.append_attribute(Name).set_value(std::to_string(Value).c_str());
}

pugi::xml_node TStatusXml::AddText(pugi::xml_node Parent, const char* Name, const std::string& Text) {
  pugi::xml_node n = Parent.append_child(Name);
  // No empty character data: an empty text gives an empty element.
  if (!Text.empty()) n.text().set(StatusSafeText(Text).c_str());
  return n;
}

std::string TStatusXml::Save() const {
  // pugixml writes the markup; in its raw form (no indentation) every tab,
  // line feed or carriage return left in the output belongs to a text, and
  // every "<" right after a ">" starts a tag right after a tag (texts carry
  // "<" as "&lt;"). So the texts' white space becomes character references
  // and a line feed goes between adjacent tags.
  TStringWriter w;
  FDoc.save(w, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  std::string out;
  out.reserve(w.Data.size() + w.Data.size() / 8 + 1);
  char prev = '\0';
  for (char c : w.Data) {
    switch (c) {
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      case '<':
        if (prev == '>') out += '\n';
        out += c;
        break;
      default: out += c;
    }
    prev = c;
  }
  out += '\n';
  return out;
}
