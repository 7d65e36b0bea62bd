// The base of every instrument on a serial line (heat computers, meters,
// regulators, power supplies): one set of line operations for the drivers,
// carried over whichever way the line is reached. A device on the bus talks
// through the NYL converter unit at its address, one bus exchange per line
// byte; a device without a bus port takes its line from its PORT parameter:
// "TCP:host[:port]" (the converter box over TCP, port 4001), "UDP:host[:port]"
// (the box over UDP, port 1030) or the path of a local serial device. Line
// operations never raise: they return false and write a debug line; drivers
// turn false results into their own exchange errors.
//
// A driver in a few lines:
//
//   void TMeter::DoIO() {
//     TNYLDevice::DoIO();
//     try {
//       uint8_t ans[6];
//       if (!Purge() || !SendString("R1\r") || !RECIVEBLOCK(ans, sizeof ans, 1000))
//         throw ETCError("no answer", ETCError::AnswerFailed);
//       // ... the values of ans into the channels
//       SetState(stOk);
//     } catch (const ETCError& e) {
//       HandleTCError(*this, e);
//     }
//   }
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/archive/archive_device.h"
#include "framework/line/answer_ledger.h"
#include "framework/line/nyl_transport.h"

class TNYLDEDevice;
class TNYLDUDPDevice;
class TNYLBusConverter;

class TNYLDevice : public TArchiveDevice {
 public:
  // Values of Transport.
  static constexpr int32_t trNone = 0, trSerial = 1, trTCP = 2, trUDP = 3, trInProcess = 4;
  // Commands of the NYL converter unit.
  static constexpr uint8_t cmdReceive = 3, cmdControl = 5, cmdSend = 7, cmdWaiting = 8, cmdMode = 10,
                           cmdModeConfirm = 11, cmdReceiveOdd = 12, cmdReceiveEven = 13, cmdSendOdd = 14,
                           cmdSendEven = 15, cmdBits = 17, cmdBitsConfirm = 18, cmdPurge = 61, cmdChannel = 62,
                           cmdSupply = 210;
  // Limits of ReceiveUntil.
  static constexpr int32_t MaxLine = 128, LinePasses = 30;

  // APort: the polling thread's bus port (borrowed); nullptr for a device
  // that takes its line from PORT.
  TNYLDevice(TZAMPort* APort, uint8_t Address, uint16_t ID);
  ~TNYLDevice() override;

  // The bus device base's poll, then: own line: the TCP box connects at the
  // first call; on the bus: the converter's version at the first call and
  // its supply voltage at every call.
  void DoIO() override;
  // The archive parameters, then the line: USEFASTHUX and NOPARITY on the
  // bus; PORT, CONNECTTIMEOUT and NYLDE on an own line.
  void ReadParameters() override;
  uint8_t GetQuality(uint16_t Addr) override;
  std::string GetAddressText() const override;
  int32_t GetErrorCount() override;
  // Converter versions 9 .. 99 and from 110 on run in check mode.
  bool AlwaysCRC() override;
  // One byte on the line.
  virtual bool SendByte(uint8_t B);

  // ---- Line operations ----

  bool SENDBLOCK(const uint8_t* Buf, uint16_t Len);
  bool SendString(const std::string& S);
  // The receive operations that wait (RECIVEBLOCK, ReceiveLine,
  // ReceiveUntil, WaitForByte) give the request up when they fail after a
  // send (see RequestGivenUp).
  // Exactly Len bytes within LimitMs.
  bool RECIVEBLOCK(uint8_t* Buf, uint16_t Len, uint32_t LimitMs);
  // One byte when one is waiting; false at once otherwise.
  bool ReceiveByte(uint8_t& B);
  // Text up to CR (not stored).
  bool ReceiveLine(std::string& S, bool Marked = false);
  // Text up to Terminator (not stored), at most MaxLine characters within
  // LinePasses passes of 10 ms. Marked: every answer of the protocol begins
  // with a mark that no rest of an answer has, so that a line read without
  // its end is the request's own answer, damaged (its end spoiled) or cut
  // short (whose rest, should it come, never passes for an answer): its
  // failure refuses what came as RequestGivenUp does (where no other answer
  // was outstanding since the send, it settles the request) rather than
  // giving the request up as one whose answer may still come, and the line
  // then settles only as long as that answer took to come (it was seen
  // quiet for the rest of the read).
  bool ReceiveUntil(std::string& S, uint8_t Terminator, bool Marked = false);
  // Waits for the byte B, dropping others.
  bool WaitForByte(uint8_t B, uint32_t LimitMs);
  bool WaitingData(int32_t& Count);
  // Waits until Whole bytes are waiting, at most FirstMs plus the time Sent +
  // Whole characters of 10 bits take on the line at the speed code
  // SpeedCode; the count waiting then, -1 when the line gives no count.
  int32_t WaitForAnswer(uint32_t FirstMs, uint8_t SpeedCode, size_t Sent, size_t Whole);
  // Waits at most Ms for a byte to come in, returning as soon as one does
  // (on a line that cannot wait, the time just passes).
  void WaitLine(uint32_t Ms);
  // ---- Late answers ----
  //
  // An answer may come after its request was given up, at any time, and
  // must never be taken for a later request's. The line keeps count of the
  // requests given up whose answers have not shown yet (outstanding), each
  // with the unit it asked (SetAnswerUnit), until one of them shows or its
  // outstanding time has passed (LateBoundMs after its give-up, or ten
  // times that request's wait if longer). Bytes that show are a late answer
  // seen (LateAnswersSeen grows): bytes dropped while settling, bytes found
  // before a request (Purge) and bytes right behind an answer
  // (MoreAfterAnswer). They belong to the unit of the request last sent: a
  // late answer seen settles the oldest outstanding answer of that unit
  // (where a line names no units, the oldest of all) that it may be (of
  // the size its driver declares that request's answer to have, see
  // ExpectAnswerSize: an answer of another size is a request's whose
  // give-up was forgotten, and settles none), never another
  // unit's (one whose time passed a little before is remembered for
  // LateBoundMs more, so that its answer, seen a request later, does not
  // settle a later one, unless it is of a request learned quiet, whose
  // answers do not come); and how late answers come is measured from that
  // answer's send (an answer held behind a late one comes with it, so the
  // lateness to cover is the first request's). While an answer of the unit
  // asked is outstanding, an answer the device could not have given on
  // time is refused as the late one too: one whole sooner after its send
  // than any clean answer of the device was, or one that began to come
  // (the line seen empty after the send) later than the device's answers
  // are due; this catches a late answer taken in a request whose own answer
  // is itself held, so that nothing comes behind it. Such a refusal counts
  // as a late answer seen (LateAnswersSeen) but settles no outstanding
  // answer, and the request's own answer, which has not come, is
  // outstanding as a given-up request's is (where every answer in doubt is
  // of the same request asked before unchanged, or it began to come within
  // a longer wait the driver was given, AnswerWaitMs, it is taken as the
  // request's own, which it most likely is, and is in doubt all the same).
  // Nothing can catch a late answer of the same shape that comes in
  // a request's usual answer time while the request's own answer is held as
  // well: so what is read while an answer of its unit is outstanding is in
  // doubt (AnswerInDoubt), and taken only when a second reading agrees, or
  // read once more when the answers outstanding have passed (see
  // framework/line/whole_read.h). A line whose requests are all answered in
  // time has nothing outstanding: it sends and waits as if none of this
  // were there.
  //
  // The doubt is per unit. A unit or request whose answers given up in
  // silence (nothing of them came) have not shown within their outstanding
  // time, while no late answer of it showed and no answer of it was
  // refused, is quiet (a silent meter, a request the instrument never
  // answers): its later give-ups settle the line only for as long as their
  // request was waited for, at most MaxSettleMs, and a far line is not asked
  // for their answers. They stay in doubt all the same (an answer lost says
  // nothing of the next asking's, which may be held): quiet never lowers the
  // protection against a late answer. A late answer of it that shows, or an
  // answer of it refused, ends the quiet until it is learned anew.
  //
  // What a driver does:
  //   - Purge before every request (or before the first of an exchange).
  //   - After every whole answer it takes, MoreAfterAnswer; true refuses the
  //     answer: the driver throws its answer error (ETCError::AnswerFailed,
  //     or its EADRTCError), so that the request is asked again
  //     (RepeatAttempts) or the poll fails. It need not give the request up
  //     (MoreAfterAnswer has done it; the repeat goes out on a settled line).
  //     A protocol whose request brings several answers in a row calls it
  //     after the last one only.
  //   - An answer refused on its content (bad check, a field naming another
  //     request): RequestGivenUp (RepeatAttempts and HandleTCError do it).
  //     A receive that fails after a send (RECIVEBLOCK, ReceiveUntil,
  //     ReceiveLine, WaitForByte false) gives the request up by itself (a
  //     line read Marked on bytes that came refuses them as the request's
  //     own, as RequestGivenUp does); WaitForAnswer short of Whole does not
  //     (a short answer may be whole, or the driver reads on): the driver
  //     that fails on it gives it up (its throw through RepeatAttempts or
  //     HandleTCError does).
  //   - A request its protocol leaves unanswered (a command the instrument
  //     takes in silence): RequestDone after its send, so that an error
  //     before the next request gives nothing up.
  //   - A record put together from several answers, and an answer that
  //     does not name what it answers, is read through whole_read.h
  //     (ReadWhole, ReadRecordWhole, ReadAnswer): read again while a late
  //     answer showed or may come, and taken when two readings agree.

  // The answer just read names another request of the unit asked (a
  // register or number the request did not ask): a late answer, taken off
  // the line. It settles the oldest outstanding answer of the unit, as a
  // late answer seen on the line does; the driver then refuses it, and the
  // request's own answer is outstanding (its give-up).
  void LateAnswerTaken();
  // Discards what the line has brought. After a request was given up
  // (RequestGivenUp), it first waits until the line has been quiet for the
  // settle time, so that an answer still on its way is dropped with the rest
  // rather than taken for the next request's; a stop request ends the wait
  // within a step (INYLTransport::StopStepMs). Bytes found waiting (where
  // the line counts them without asking the far end, or while an answer is
  // outstanding) are a late answer seen: counted, dropped, their number in
  // the debug log at DEBUG 2 ("late bytes dropped before a request: N").
  // The device learns how late its answers come (from the send of the
  // oldest request of the unit given up before them whose answer is
  // outstanding to when the line was last seen empty before such bytes, or
  // to bytes seen behind an answer; bytes found only after the outstanding
  // time, from the send of the unit's first request given up since its
  // late answer before, when the line was last seen empty within that
  // request's outstanding time; bytes found before a request when the line
  // was seen empty at most MaxSettleMs before, to now), and its later
  // settles wait that long (at most LateBoundMs). The settle after a
  // request learned quiet itself (not only its unit), sent in one piece, while the line keeps no other
  // give-up (of any unit) and nothing waits (on a line that counts its
  // waiting bytes itself), is put off to the next send:
  // that send waits it out first unless it is the same request of the same
  // unit asked again unchanged (a silent meter's repeats), which goes out at
  // once. The only late answer the line knows may come then is that of the
  // same request asked before: the answer to the same question, which the
  // repeat may take as its own; it is outstanding and in doubt as ever.
  bool Purge();
  // The request on the line got no valid answer (a receive failed, or its
  // answer was refused): its answer is outstanding, and the next Purge lets
  // the line settle for as long as that request was waited for (from its
  // send), at most MaxSettleMs, or as late as the device's answers were
  // seen to come, at most LateBoundMs (a quiet unit's: only as long as its
  // request was waited for); counted from now while nothing comes;
  // a line that keeps bringing bytes holds it twice that at most. An
  // answer read whole and refused (its check, another meter's address, its
  // size) while no request's answer was outstanding since the send is the
  // request's own, damaged: it settles the request, nothing is outstanding,
  // and the line settles only as long as the request was waited for. Where
  // other answers were outstanding it may be theirs: its own stays
  // outstanding.
  // RepeatAttempts calls it after every failed attempt; nothing happens when
  // no request went out since the last Purge (a request is given up once).
  void RequestGivenUp() override;
  static constexpr uint32_t MaxSettleMs = 3000;
  static constexpr uint32_t LateBoundMs = TAnswerLedger::LateBoundMs;
  // The request last sent awaits nothing more: its answers were taken (by
  // a reader, readings that disagree too: both answers came), or its
  // protocol gives it none. A give-up before the next send gives nothing up.
  void RequestDone() {
    ExchangeAnswered();
    FSent = false;
  }
  // The answer just read is whole: true when more bytes come right behind it
  // (a late answer and this request's own, one of them taken for the
  // other), so that answer is not to be taken; it is counted as a late
  // answer seen and the next Purge lets the line settle (the driver's
  // repeat goes out on a quiet line; where the driver frames its answers,
  // what it drops settles as many outstanding answers as it holds whole,
  // see SetAnswerCounter). With nothing outstanding it looks only at
  // what is waiting now and costs nothing. While an answer of the unit asked
  // (SetAnswerUnit) is outstanding it waits a short guard for bytes behind
  // the answer: a few character times
  // at the line's speed and the box's delay, and at least until this
  // request's own answer is due (from its send: the time of the request's
  // and the answer's characters on the line and the device's latency, the
  // longest its clean answers took beyond that, at most MaxSettleMs; until
  // one was seen, the longest wait of a request given up), so that a late
  // answer come early in this request's wait shows the true answer behind
  // it. A stop request ends the guard within a step.
  bool MoreAfterAnswer();
  // How many times the line has shown a late answer so far (bytes dropped
  // while settling, found before a request, right behind an answer). A
  // record put together from several answers compares it before and after
  // its reads: when it grew, one of them may be another request's answer.
  uint32_t LateAnswersSeen() const { return FLateSeen; }
  // Of those, the ones seen while no answer given up was outstanding, or
  // holding more whole answers (as the answer counter frames them) than
  // were outstanding, not counting a copy of the answer taken last at their
  // head: nothing the line knew of explains them (an answer later than its
  // outstanding time, or one of a request never given up), so that an
  // answer taken before them may have been one of them. A whole whose
  // answers are each read sure (ReadSureWhole) compares it.
  uint32_t LateAnswersUnexplained() const { return FLateUnexplained; }
  // How many answers were taken so far (exchanges answered, the one on the
  // line too) while an answer of another request of their unit was in
  // doubt (given up and not shown, and of a request not learned quiet; of
  // the same request asked before unchanged it is the answer to the same
  // question): each may be that late
  // answer. A count that only grows: a reader marks it before its reads
  // (see ReadUntilSure).
  uint32_t AnswersTakenInOthersDoubt();
  // How many answers of other requests those taken since Mark (a count
  // AnswersTakenInOthersDoubt gave) may have been, as far as the line tells
  // them apart (UINT32_MAX: not known). Each answer comes once: readings
  // that agree, more of them than such answers, cannot all hold one.
  uint32_t OthersAnswersSince(uint32_t Mark);
  // The longest a request given up with nothing of its answer come was
  // waited for: every answer given up stays outstanding at least twelve of it.
  uint64_t LongestSilentWaitMs() const { return FLongestSilentMs; }
  // Given-up requests whose answers have not shown yet, of every unit, a
  // quiet one too (0 once the outstanding time has passed).
  uint32_t AnswersOutstanding();
  // Of those, the ones still awaited: of requests and units not learned
  // quiet. Where the line's count of waiting bytes asks the far end (the
  // bus, the UDP box), only these make a Purge look for a late answer, so
  // that a silent meter learned quiet costs the others' requests no
  // exchange (the purge drops what came all the same).
  uint32_t AnswersAwaited();
  // An answer taken now may be another request's: the answer of a request
  // of the unit now asked (SetAnswerUnit) was given up and has not shown.
  // Nothing on the line tells such an answer from the request's own when
  // both have its shape, the late one comes within the request's usual
  // answer time and the request's own answer is itself held; so what is
  // read in doubt is taken only when a second reading gives the same (see
  // ReadWhole). Its answer may yet show, however late: until then, or
  // until the outstanding time has passed, answers are in doubt (those of a
  // request or unit learned quiet too).
  bool AnswerInDoubt();
  // Every answer in doubt (AnswerInDoubt) is of the request whose exchange
  // sends the bytes Request: what is read for that request asked again
  // unchanged is its own answer, come late or not (the answer to the same
  // question). False when none is in doubt.
  bool AnswerInDoubtOnlyOf(const std::string& Request);
  // Waits while answers of the unit asked are in doubt, when all of them
  // pass within LimitMs; a late answer that shows meanwhile is dropped
  // and settles its own. True when none is in doubt then (at once when none
  // was); false at once when they pass later, or when the thread stops.
  bool WaitOutDoubt(uint32_t LimitMs = DoubtWaitMs);
  // How long until the last answer of the unit asked in doubt passes (0:
  // none is in doubt).
  uint64_t DoubtLeftMs();
  static constexpr uint32_t DoubtWaitMs = MaxSettleMs;
  // How long to wait for the answer to the request about to go out, which
  // its protocol waits WaitMs for: on a line whose late answers were seen
  // to come later than that (and the unit asked is not learned quiet), as
  // late as they came and a quarter more, at most WaitMs and the time an
  // answer given up after WaitMs stays outstanding; WaitMs otherwise, and
  // again once the unit's answers have come within WaitMs for one
  // outstanding time with none seen late since (it forgets). For a
  // protocol whose reads start over after any failure (a request given up
  // there costs the whole read), so that an answer held on its way is taken
  // as its own request's rather than given up and read again behind it.
  uint32_t AnswerWaitMs(uint32_t WaitMs);
  // The unit the next requests ask (a meter's address on a line of several
  // meters, 0 by default): set by a driver whose answers name the unit and
  // are checked for it, so that one unit's late answer can never be taken
  // for another's, and a silent meter leaves the others' answers out of
  // doubt.
  void SetAnswerUnit(uint32_t Unit) { FUnit = Unit; }
  // How many whole answers of the unit Unit the bytes From .. From + Len
  // hold from their start, as the protocol frames them (0: it cannot tell).
  using TAnswerCounter = std::function<size_t(uint32_t Unit, const uint8_t* From, size_t Len)>;
  // Set by a driver whose answers frame themselves: late answers that come
  // together (those held behind a late one come with it) settle as many
  // outstanding answers of the unit as they hold whole, where the line
  // counts its waiting bytes itself; elsewhere, and where the counter cannot
  // tell, they settle one. Each settles only an outstanding answer it may
  // be, as far as the driver declares its answers' sizes (ExpectAnswerSize).
  void SetAnswerCounter(TAnswerCounter Counter) { FAnswerCounter = std::move(Counter); }
  // The request about to go out (the next exchange's first send) is answered
  // in Size bytes whole, or OtherSize (an error answer; 0: none), as its
  // protocol frames them: set by a driver with an answer counter whose
  // answers' sizes follow from the request. A late answer the counter
  // finds of another size is no answer of it, and settles none of it (a
  // late answer of a request no longer outstanding would else end the doubt
  // of one that may still come).
  void ExpectAnswerSize(size_t Size, size_t OtherSize = 0) { FNextSizes = {Size, OtherSize}; }
  // Mode: speed code in bits 0 .. 3, parity in bits 6 .. 7; Stop 1 gives one
  // stop bit, anything else two.
  bool SetMode(uint8_t Mode, uint8_t Bits, uint8_t Stop);
  bool SetControlLines(bool On);
  bool SetRTS(bool On);
  // The bus converter's odd/even byte mode (not with NOPARITY).
  bool SetParityMode();
  // The bus converter's line channel; an own line succeeds at once.
  bool SwitchChannel(bool On);
  bool ChannelOn() { return SwitchChannel(true); }
  bool ChannelOff() { return SwitchChannel(false); }
  // The bus converter's raw supply voltage.
  bool ReadVCC(uint8_t& Raw);
  // False only while the line goes through the TCP box and its
  // configuration channel is off.
  bool CanSetMode();
  // The TCP box's connection (other lines: true, nothing).
  bool CheckConnection();
  void CloseConnection();

  // The next block SENDBLOCK sends carries a secret (a password) in Len
  // bytes from From: its dumps and bus exchange lines show them as "**".
  void HideInNextSend(uint16_t From, uint16_t Len);

  // Big-endian unsigned numbers, most significant byte first.
  static double BE2ToFloat(const uint8_t* P);
  static double BE4ToFloat(const uint8_t* P);
  static double BE6ToFloat(const uint8_t* P);
  static uint16_t Swap16(const uint8_t* P);
  static uint32_t Swap32(const uint8_t* P);

  // Replaces the line (tests: an in-process simulated instrument).
  void SetTransport(std::unique_ptr<INYLTransport> Line, int32_t Kind);

  // The device's own line (PORT) stops working (the box refuses or drops the
  // connection, the port does not open or write) or works again: one line at
  // the normal level for each change, naming the device and its PORT, so a
  // site without DEBUG still tells why a device is dark. A line counts as
  // working until it first fails.
  void LineFailed(const std::string& Why);
  void LineWorks();
  bool LineFailing() const { return FLineFailing; }
  INYLTransport* Line() const { return FLine.get(); }

  bool RecvToggle = true;
  bool SendToggle = true;
  bool OddEvenMode = false;
  bool OddEvenChecked = false;
  bool FirstCall = true;
  bool OwnConverter;
  int32_t Transport = trNone;
  TNYLDEDevice* TCPBox = nullptr;    // borrowed from the TCP line
  TNYLDUDPDevice* UDPBox = nullptr;  // borrowed from the UDP line
  int32_t ConnectTimeout = 10000;
  bool UseFastHUXParam = false;
  // The host and port PORT names for a box.
  std::string BoxHost, BoxPort;

 private:
  friend class TNYLBusConverter;
  // Dumps Buf at DEBUG 2 with the secret bytes masked.
  void Dump(const std::string& Title, const uint8_t* Buf, uint16_t Len, int32_t HideFrom, int32_t HideLen) const;
  // Opens the local serial port Path: whether it opened.
  bool OpenSerial(const std::string& Path);
  // Waits until the line has been quiet for FSettleMs (see Purge); false
  // when the line never fell quiet (bytes kept coming until the limit).
  bool Settle();
  // Purge; MayDefer false: a settle due is waited out now.
  bool PurgeLine(bool MayDefer);
  // Before the first send of an exchange (Len bytes at Buf): a settle put
  // off is waited out, unless the send repeats that request unchanged.
  void SettleBeforeSend(const uint8_t* Buf, uint16_t Len);
  // A send of Len bytes succeeded or failed (the request a RequestGivenUp
  // refers to).
  void Sent(bool Ok, const uint8_t* Buf, uint16_t Len);
  // The request on the line, sent at FSentAt, was answered (bytes came and
  // it was not given up): the ledger learns its unit answers.
  void ExchangeAnswered();
  // The request on the line was answered: counted once in
  // AnswersTakenInOthersDoubt where answers of other requests of its unit
  // were in doubt when it went out.
  void CountOthersDoubt();
  // The first bytes of the answer to the request on the line came now: when
  // later than the protocol's wait its driver asked AnswerWaitMs about, the
  // unit's answers still come late; within it, they come in time.
  void AnswerBegins();
  // A receive after a send failed: the request is given up.
  void ReceiveFailed();
  // The request on the line is given up (see RequestGivenUp); OwnRefused:
  // its whole answer came and was refused on its content while nothing was
  // kept since the send, so that it settles the request (nothing of it is
  // outstanding) where still nothing is; Marked: that answer was read
  // without its end, and no rest of it passes for an answer (ReceiveUntil).
  void GiveUp(bool OwnRefused, bool Marked = false);
  // The line showed a late answer: Count bytes Where (the debug line). Its
  // unit is that of the request last sent where no other unit awaits
  // answers, or Known, or the one the answer counter recognises in the bytes
  // kept (FLump); it then settles that unit's oldest outstanding answer
  // when Settles (as many of the oldest as the bytes kept hold whole
  // answers). A late answer whose unit cannot be known settles nothing.
  // Where the counter told whose answers head the bytes, other units'
  // answers held behind them settle theirs (SettleAnswersBehind).
  void LateSeen(int32_t Count, const char* Where, bool Settles = true, bool Known = false);
  // The late answers of Unit the counter found at the start of the bytes
  // kept were settled, while other units await answers: the answers of
  // units awaiting them held behind (each unit's answers right where those
  // before them end, the counter telling whose) settle as many of their own
  // oldest.
  void SettleAnswersBehind(uint32_t Unit, uint64_t Now);
  // The fewest bytes of Bytes from At that the answer counter finds Whole
  // answers of Unit in (found in all of them; 1 for none).
  size_t AnswersEnd(const std::vector<uint8_t>& Bytes, uint32_t Unit, size_t At, size_t Whole) const;
  // The sizes of the first Whole answers of Unit in the bytes kept (FLump)
  // from At.
  std::vector<size_t> AnswerSizes(uint32_t Unit, size_t At, size_t Whole) const;
  // Count bytes are waiting, to be dropped: with an answer counter, on a
  // line that counts them itself, they are read into FLump first (up to
  // kMaxLump bytes; a read that fails keeps what came before it).
  void KeepLump(int32_t Count);
  // Late bytes are waiting now, the line last seen empty at EmptyAt: the
  // unit of the request last sent learns how late its answers come.
  void LearnLateAnswer(uint64_t EmptyAt);
  // Bytes read in the exchange under way (kept with an answer counter).
  void KeepRead(const uint8_t* From, size_t Len) {
    if (FAnswerCounter) FExchange.Add(From, Len);
  }
  // The quiet time of a settle after a request waited for Waited ms.
  uint32_t SettleMs(uint64_t Waited) const;
  // When the answer to the last request sent is due: the device's latency
  // and the time of the exchange's characters on the line (until a clean
  // answer was seen, the longest wait given up).
  uint64_t OwnAnswerDue() const;
  // The time of Chars characters on the line.
  uint32_t CharsMs(uint64_t Chars) const;
  // The time of Chars characters on the line and the box's delay.
  uint32_t GuardMs(uint32_t Chars) const;
  // The characters a guard waits for behind an answer.
  static constexpr uint32_t kGuardChars = 3;
  // A request's key: FNV-1a over its exchange's bytes, from KeyBasis on.
  static constexpr uint64_t KeyBasis = 14695981039346656037ull;
  static uint64_t KeyOf(uint64_t Key, const uint8_t* Buf, size_t Len);

  std::unique_ptr<INYLTransport> FLine;
  TNYLBusConverter* FBus = nullptr;  // FLine on the bus
  int32_t FHideFrom = 0, FHideLen = 0;
  std::string FPortText;  // the PORT parameter as written
  bool FLineFailing = false;
  // A request went out at FSentAt since the last Purge; the quiet time the
  // next Purge waits for (0: none) and, once bytes came, after them.
  bool FSent = false;
  uint64_t FSentAt = 0, FGivenUpAt = 0;
  // The unit asked now, and the one the request on the line asked; the key
  // of that request (a hash of its bytes, the same for a request repeated
  // unchanged); the protocol's wait its driver asked AnswerWaitMs about (0:
  // none).
  uint32_t FUnit = 0, FSentUnit = 0;
  uint64_t FSentKey = 0;
  // No give-up of any unit was kept when the exchange's request went out:
  // what it reads can be no known request's late answer.
  bool FNothingKeptAtSend = false;
  // The answers of the unit asked in doubt when the exchange's request went
  // out, and whether its answer was counted (CountOthersDoubt).
  std::vector<TAnswerLedger::TInDoubt> FDoubtAtSend;
  bool FOthersCounted = false;
  // The answers taken in others' doubt: how many so far, and of the last
  // kOthersKept of them the answers of other requests each may have been.
  uint32_t FInOthersDoubt = 0;
  std::deque<std::vector<TAnswerLedger::TInDoubt>> FOthersTaken;
  static constexpr size_t kOthersKept = 64;
  uint32_t FAskedWaitMs = 0;
  // The sizes declared for the next exchange's answer, and for that of the
  // request on the line.
  TAnswerSizes FNextSizes, FSentSizes;
  uint32_t FSettleMs = 0, FSettleAfterMs = 0;
  // The sends of the exchange under way; a settle put off to the next send
  // (see Purge), and the unit and key of the request whose repeat unchanged
  // goes out without it.
  uint32_t FSendsInExchange = 0;
  bool FSettleDeferred = false;
  uint32_t FDeferredUnit = 0;
  uint64_t FDeferredKey = 0;
  // The late answer the next settle drops was counted already (bytes seen
  // behind an answer); with the driver's answer counter it settles the
  // outstanding answers it holds whole all the same (FSettleSettles).
  bool FSettleCounted = false, FSettleSettles = false;
  uint32_t FLateSeen = 0, FLateUnexplained = 0;
  // The requests given up whose answers have not shown, what is learned of
  // each unit, and how late answers came.
  TAnswerLedger FLedger;
  // The characters of the exchange under way: sent, and read since (the
  // last of them at FLastReadAt).
  uint32_t FSentChars = 0, FReadChars = 0;
  uint64_t FLastReadAt = 0;
  // Learned: the device's latency (the longest a clean answer took beyond
  // its exchange's characters; FAnswerSeen once one was seen), the longest
  // wait given up.
  uint32_t FLatencyMs = 0, FLongestWaitMs = 0;
  // The longest wait of a request given up with nothing of its answer come
  // (its wait in full): a request refused sooner keeps its own answer
  // outstanding as long as that.
  uint64_t FLongestSilentMs = 0;
  // The least a clean answer took from its send.
  uint32_t FMinTookMs = 0;
  // The fewest characters of a clean answer taken (0: none yet): late bytes
  // fewer than that are no whole answer (a rest, or bytes behind an answer)
  // and settle no answer given up.
  uint32_t FFewestAnswerChars = 0;
  bool FAnswerSeen = false;
  // Bytes kept for the answer counter, at most kMaxLump of them; Whole
  // while none was lost among them (once a read failed or the bound was
  // reached, nothing more is added, so that no gap passes for a frame).
  static constexpr size_t kMaxLump = 4096;
  struct TKeptBytes {
    std::vector<uint8_t> Bytes;
    bool Whole = true;
    void Add(const uint8_t* From, size_t Len) {
      if (!Whole) return;
      if (Bytes.size() + Len > kMaxLump)
        Whole = false;
      else
        Bytes.insert(Bytes.end(), From, From + Len);
    }
    void Clear() {
      Bytes.clear();
      Whole = true;
    }
  };
  TAnswerCounter FAnswerCounter;
  // The late bytes being dropped; the bytes read since the exchange's send;
  // those of the request given up last (the head of the late bytes its
  // settle drops: they are counted together).
  TKeptBytes FLump, FExchange, FGivenUpRead;
  // The bytes of the answer taken last (with an answer counter).
  TKeptBytes FLastTaken;
  // When the line was last seen with nothing waiting.
  uint64_t FEmptyAt = 0;
  // The line shows nothing waiting now (FEmptyAt), and the ledger learns
  // it unless a settle has dropped late bytes it has not yet told the
  // ledger of (they came before this look).
  void SeenEmpty();
  bool FSettleDropping = false;
  // The line's speed (the last mode set).
  int32_t FBaud = 9600;
};

// The parts of a PORT parameter.
struct TNYLPortSpec {
  int32_t Transport = TNYLDevice::trNone;
  std::string Host, Port;  // boxes
  std::string Path;        // local serial port
  std::string Error;       // why a box's address is refused ("": taken)
};
TNYLPortSpec ParseNYLPort(const std::string& Port);
