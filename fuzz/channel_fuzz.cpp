// Channel lines: the '>' lines of a description (through AddChannelLine) and
// a whole channel file (through Create).
#include "core/channels/channel.h"
#include "core/channels/equ_table.h"
#include "fuzz/harness.h"

void FuzzOne(std::span<const uint8_t> Data) {
  TFuzzReader in(Data);
  bool file = in.Bool();
  std::string text = FuzzText(in.Rest());
  if (file) {
    auto list = TChannelList::Create(FuzzFile("fuzz.chn", text));
    (void)list->ErrorText();
    for (size_t i = 0; i < list->Count(); ++i) (void)list->Items(i)->NameText();
    return;
  }
  auto list = TChannelList::CreateEmpty(nullptr);
  for (const auto& line : FuzzLines(Data.subspan(Data.empty() ? 0 : 1))) {
    TChannel* c = list->AddChannelLine(line);
    if (!c) (void)list->ErrorText();
  }
  uint16_t w;
  (void)ParseChannelWord(text, w);
  (void)list->Get2(text);
}
