/*
 * Turns wishes for a voice call into calls placed through the port's gateway control. RequestVoice
 * only marks the channel record; a later run of ServeVoiceChannels picks the mark up, calls
 * BeforeOutCall and DoOutCall and notes the result. The Requested and Connected flags in
 * VoiceChannels are the state these methods share, and the audio state of the bus device decides
 * when a call has ended and when the next may start. Settings must be read before a call is
 * served, since DoOutCall takes them straight from the record.
 */
#include "framework/voice/h323_device.h"

#include "framework/voice/h323_gw_control.h"
#include "platform/rtl/str_utils.h"

TH323Device::TH323Device(TZAMPort* APort, uint8_t Address, uint16_t AID, uint8_t VoiceChannelCount)
    : THUXDevice(APort, Address, AID), VoiceChannels(VoiceChannelCount) {
  DeviceID = "H323";
  const std::string prefix = IntToStr(GetPortNumber()) + "*" + IntToStr(Address) + "*";
  // Port 3, address 5 and channel 0 give "3*5*0"; a CID parameter read later replaces it.
  for (size_t i = 0; i < VoiceChannels.size(); ++i) VoiceChannels[i].CID = (prefix + IntToStr(i)).substr(0, TextWidth);
}

void TH323Device::DoIO() {
  THUXDevice::DoIO();
  if (VersionPending) {
    ReadVersion(HUXVersionNumber);
    // Cleared only after ReadVersion returns, so if that raises, the next DoIO asks again.
    VersionPending = false;
  }
}

std::string TH323Device::ChannelParamName(const std::string& Key, uint8_t Channel) const {
  return VoiceChannels.size() == 1 ? Key : Key + IntToStr(Channel);
}

void TH323Device::ReadParameters() {
  THUXDevice::ReadParameters();
  for (size_t i = 0; i < VoiceChannels.size(); ++i) {
    TVoiceChannel& c = VoiceChannels[i];
    const auto ch = static_cast<uint8_t>(i);
    std::string s;
    if (GetParamStr(ChannelParamName("SUBSCRIBIP", ch), s, "")) c.SUBSCRIBIP = s.substr(0, TextWidth);
    if (GetParamStr(ChannelParamName("SUBSCRIBALIAS", ch), s, "")) c.SUBSCRIBALIAS = s.substr(0, TextWidth);
    if (GetParamStr(ChannelParamName("CID", ch), s, "")) c.CID = s.substr(0, TextWidth);
  }
  bool b = false;
  if (GetParamBool("NEEDOUTCALL", b, false)) NeedOutCall = b;
}

void TH323Device::SetDefaultParameter(const std::string& Name, const std::string& Value) {
  if (Name == "DEFSUBSCRIBIP") {
    for (TVoiceChannel& c : VoiceChannels) c.SUBSCRIBIP = Value.substr(0, TextWidth);
  } else if (Name == "DEFSUBSCRIBALIAS") {
    for (TVoiceChannel& c : VoiceChannels) c.SUBSCRIBALIAS = Value.substr(0, TextWidth);
  } else if (Name == "NEEDOUTCALL") {
    // Any text other than "1" switches it off.
    NeedOutCall = Value == "1";
  }
}

void TH323Device::OnBusySignal(uint8_t Channel) { DebugLog("Busy signal for channel " + IntToStr(Channel)); }

void TH323Device::BeforeOutCall(uint8_t) {}

void TH323Device::RequestVoice(uint8_t Channel) {
  if (Channel >= VoiceChannels.size()) return;
  TVoiceChannel& c = VoiceChannels[Channel];
  // A repeated request must not reach the reset of Waits below, or a caller asking in every poll
  // would keep the request from ever reaching MaxWaits.
  if (c.Connected || c.Requested) return;
  c.Requested = true;
  c.Waits = 0;
}

bool TH323Device::IsVoiceBusy(uint8_t Channel) const {
  return Channel < VoiceChannels.size() && (VoiceChannels[Channel].Connected || VoiceChannels[Channel].Requested);
}

bool TH323Device::IsAnyVoiceBusy() const {
  for (const TVoiceChannel& c : VoiceChannels)
    if (c.Connected || c.Requested) return true;
  return false;
}

bool TH323Device::IsAnyVoiceConnected() const {
  for (const TVoiceChannel& c : VoiceChannels)
    if (c.Connected) return true;
  return false;
}

void TH323Device::SetVoiceConnected(uint8_t Channel) {
  if (Channel < VoiceChannels.size()) VoiceChannels[Channel].Connected = true;
}

void TH323Device::ServeVoiceChannels() {
  if (VoiceChannels.empty()) return;
  // Read once, so that the clearing and the placing below work from the same answer; a call placed
  // in this run is first checked against the audio state in the next one.
  const bool audio = IsAudioActive();
  for (TVoiceChannel& c : VoiceChannels)
    if (c.Connected && !audio) c.Connected = false;
  if (!audio) {
    for (size_t i = 0; i < VoiceChannels.size(); ++i) {
      if (!VoiceChannels[i].Requested) continue;
      const auto ch = static_cast<uint8_t>(i);
      // Taken back before the attempt: a failed call is not repeated by itself, and the loop goes
      // on to the next requested channel.
      VoiceChannels[i].Requested = false;
      BeforeOutCall(ch);
      if (DoOutCall(ch)) {
        VoiceChannels[i].Connected = true;
        // One placed call ends the search; the channels after it keep their requests and are
        // counted as waiting below.
        break;
      }
      DebugLog("Can't established voice connection, channel=" + IntToStr(ch));
    }
  }
  for (size_t i = 0; i < VoiceChannels.size(); ++i) {
    TVoiceChannel& c = VoiceChannels[i];
    if (!c.Requested) continue;
    c.Waits += 1;
    // The limit is tested before the rhythm: busy is signalled at waits 4, 8 and so on up to 176,
    // while 180, also a multiple of 4, drops the request.
    if (c.Waits >= MaxWaits)
      c.Requested = false;
    else if (c.Waits % BusyRhythm == 0)
      OnBusySignal(static_cast<uint8_t>(i));
  }
}

bool TH323Device::DoOutCall(uint8_t Channel) {
  if (!IsPortFast()) {
    DebugLog("ZAMm not present, can't set audio mode");
    return false;
  }
  DebugLog("DoOutCall(): VoiceChannel: " + IntToStr(Channel));
  if (Channel >= GetVoiceChannelCount()) return false;
  // Call belongs to TH323GWControl and not to the general gateway interface, so a port without a
  // control, or with one of another type, ends here.
  auto* link = dynamic_cast<TH323GWControl*>(GetGatewayControl());
  if (link == nullptr) {
    DebugLog("Control class not created");
    return false;
  }
  if (!link->Connect()) {
    DebugLog(link->GetErrorText());
    return false;
  }
  DebugLog("Connected to control port hux47gw");
  const TVoiceChannel& c = VoiceChannels[Channel];
  int32_t code = -1;
  const bool placed = link->Call(c.SUBSCRIBALIAS, c.SUBSCRIBIP, c.CID, HUXAddress, Channel, code);
  if (placed) {
    DebugLog("Audio mode started");
  } else {
    // These codes mean a busy gateway, a busy box or a cleared remote connection; other failures
    // are only logged.
    if (code == 522 || code == 523 || code == 526) OnBusySignal(Channel);
    DebugLog(link->GetErrorText());
  }
  link->Quit();
  return placed;
}
