// The base of the bus units with voice channels (the lift dispatch units and
// the voice unit). A voice channel lets the dispatcher talk to a lift cabin or
// a door panel: the audio runs over the bus box's audio path and an H.323
// gateway, and the daemon's part is only to ask the gateway program hux47gw
// (over the bus port's gateway control link) to switch the box's audio to a
// subscriber and place the call. The base keeps one record per voice channel
// (whom to call and the call's state), reads their settings, places requested
// calls one at a time while the bus box reports no audio, and has the unit
// signal busy while a request waits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/bus/hux_device.h"

// One voice channel: whom to call and the state of its call.
struct TVoiceChannel {
  std::string SUBSCRIBIP;     // subscriber address, at most 40 characters
  std::string SUBSCRIBALIAS;  // subscriber alias (left out of the call when empty)
  std::string CID;            // call identifier, "port*address*channel" at creation
  bool Requested = false;     // a call is wanted and not yet placed
  bool Connected = false;     // a call was placed and the box still reports audio
  int32_t Waits = 0;          // service runs the current request has waited
};

class TH323Device : public THUXDevice {
 public:
  // Texts of a channel record are cut to this width.
  static constexpr size_t TextWidth = 40;
  // A request is dropped after this many service runs; every BusyRhythm-th
  // run before that signals busy.
  static constexpr int32_t MaxWaits = 180;
  static constexpr int32_t BusyRhythm = 4;

  // VoiceChannelCount: the unit's number of voice channels (a constant of the
  // concrete unit; 0 for none).
  TH323Device(TZAMPort* APort, uint8_t Address, uint16_t ID, uint8_t VoiceChannelCount);

  // The bus device's DoIO, then the unit's version once.
  void DoIO() override;
  // DEBUG, then SUBSCRIBIP, SUBSCRIBALIAS and CID of every channel (with the
  // channel number after the key when the unit has more than one) and
  // NEEDOUTCALL, each stored only when given.
  void ReadParameters() override;
  // The thread-wide gateway defaults DEFSUBSCRIBIP, DEFSUBSCRIBALIAS and
  // NEEDOUTCALL; they replace what the device's own parameters set.
  void SetDefaultParameter(const std::string& Name, const std::string& Value) override;
  bool AlwaysCRC() override { return true; }
  bool UseFastHUX() override { return true; }

  uint8_t GetVoiceChannelCount() const { return static_cast<uint8_t>(VoiceChannels.size()); }
  // The unit should show or play a busy signal; the base only logs it.
  virtual void OnBusySignal(uint8_t Channel);
  // Called just before a call is placed; the base does nothing.
  virtual void BeforeOutCall(uint8_t Channel);

  // Asks for a call on a channel that is neither connected nor requested.
  void RequestVoice(uint8_t Channel);
  bool IsVoiceBusy(uint8_t Channel) const;
  bool IsAnyVoiceBusy() const;
  bool IsAnyVoiceConnected() const;
  void SetVoiceConnected(uint8_t Channel);
  // The call service the units run in their DoIO: forgets calls whose audio
  // ended, places at most one requested call while the box has no audio,
  // counts the waits of the others (busy signal, drop at MaxWaits).
  void ServeVoiceChannels();
  // Places one call through the gateway program; true when it was placed.
  bool DoOutCall(uint8_t Channel);

  // The parameter name of a channel setting: the key itself with one
  // channel, the key and the channel number with more.
  std::string ChannelParamName(const std::string& Key, uint8_t Channel) const;

  bool NeedOutCall = false;
  bool VersionPending = true;
  std::vector<TVoiceChannel> VoiceChannels;  // one per voice channel
};
